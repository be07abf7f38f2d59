#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "cryptobox/crypto_cache.h"
#include "cryptobox/long_term_secrets.h"
#include "cryptobox/worker_group.h"
#include "orvex/filter.h"
#include "orvex/inbox.h"
#include "orvex/notifier.h"
#include "orvex/values.h"
#include "pki/key_agreement.h"

namespace orvex::cryptobox {

// The receive path: opens the encrypted payloads that peers send and hands
// the records to the application's inboxes (the notifier), with the
// metadata they came with.
//
// Payload: {"CIPHER_TEXT": Base64 of nonce(32) || AES-256-GCM cipher text ||
// tag(16) of the JSON text of the record, "VERSION": "0.2.0"} and either
// "KEY_ID" (the session key of that handshake with the sender) or
// "LONG_TERM_KEY" (the ECDH secret of the sender's and this identity's
// long-term keys); a payload with both is opened with the long-term keys.
// A session-key payload takes one use of its key (none when the sender is
// this identity), and only once it has opened, so a forged payload costs
// nothing. A payload that opened before, or that this side sealed itself
// (reflected by the peer), is dropped: per session key for as long as the
// key lives, for long-term payloads within the crypto cache's window.
//
// Threads: filter() and call() run on the message client's delivery thread
// and only check the payload and hand it to a worker, so that a payload
// waiting for its handshake never holds up the handshake. At most
// `maxWorkers` workers run (each waits at most `waitLimit` for a key); up to
// `maxQueued` further payloads wait for a worker, and any beyond are dropped;
// IDLE_WORKERS stay waiting when there is nothing to open.
// Records reach the inboxes on the workers, in the order they open. Every
// dropped payload is logged once at level 5 (context 16) with its reason,
// never with key bytes or plaintext.
class Decryptbox {
 public:
  inline static const std::string CIPHER_TEXT = "CIPHER_TEXT";
  inline static const std::string PROTOCOL_VERSION = "VERSION";
  inline static const std::string PROTOCOL_VERSION_NUMBER = "0.2.0";
  static constexpr std::size_t MAX_WORKERS = 64;
  static constexpr std::size_t MAX_QUEUED = 1024;
  // Workers kept waiting for the next payload once the queue is empty.
  static constexpr std::size_t IDLE_WORKERS = 2;

  // `privateKey`: this identity's long-term elliptic-curve key (PKCS#8 DER).
  // A zero or negative `waitLimit` lets workers wait without limit.
  // Throws KeyAgreement::KeyAgreementFailedException for an unusable key.
  Decryptbox(const std::string& privateKey, outbox::Notifier& notifier, CryptoCache& cache,
             std::chrono::milliseconds waitLimit, std::size_t maxWorkers = MAX_WORKERS,
             std::size_t maxQueued = MAX_QUEUED);
  Decryptbox(const Decryptbox&) = delete;
  Decryptbox& operator=(const Decryptbox&) = delete;
  ~Decryptbox();  // close()

  outbox::Inbox& inbox() { return inbox_; }
  outbox::Filter& filter() { return filter_; }

  // Accepts messages that carry "CIPHER_TEXT".
  bool filter(const Values& message, const Values& metadata) const;
  // Checks one accepted payload and hands it to a worker.
  void call(const Values& message, const Values& metadata);
  void decryptUsingHS(const Values& message, const Values& metadata);
  void decryptUsingLongTermKeys(const Values& message, const Values& metadata);

  // Takes no more payloads, drops the queued ones and joins the workers.
  // The owner closes the cache first, so that waiting workers wake.
  // Idempotent.
  void close();

 private:
  void dispatch(const std::string& sender, std::function<void()> work);
  void openUsingHS(const std::string& sender, const std::string& keyID,
                   const std::string& cipherText, const Values& metadata);
  void openUsingLongTermKeys(const std::string& sender, const std::string& cipherText,
                             const Values& metadata);
  void deliver(const std::string& plaintext, const Values& metadata);

  outbox::Inbox inbox_;
  outbox::Filter filter_;
  LongTermSecrets longTermSecrets_;
  outbox::Notifier& notifier_;
  CryptoCache& cache_;
  const std::chrono::milliseconds waitLimit_;
  std::atomic<bool> closed_{false};
  WorkerGroup workers_;  // last: its threads go before anything they use
};

}  // namespace orvex::cryptobox
