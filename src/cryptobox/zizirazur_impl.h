#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

#include "cryptobox/crypto_cache.h"
#include "cryptobox/decryptbox.h"
#include "cryptobox/handshake_dispatcher.h"
#include "cryptobox/handshake_waits.h"
#include "cryptobox/handshakebox.h"
#include "cryptobox/long_term_secrets.h"
#include "cryptobox/worker_group.h"
#include "orvex/notifier.h"
#include "orvex/outbox.h"
#include "orvex/property_store.h"
#include "orvex/thread_annotations.h"
#include "orvex/zizirazur.h"
#include "pki/credentials.h"
#include "pki/key_agreement.h"
#include "pki/sign_util.h"

namespace orvex::cryptobox {

// The session layer behind the Zizirazur facade.
//
// Threads: a handshake started with a callback waits without a thread
// (HandshakeWaits; the callback goes to `workers_` when the key is stored).
// A send whose key is held is sealed and handed to the message
// client on the calling thread (it waits for nothing); sends that wait (for a
// handshake or a key-server lookup) and waits of asynchronous handshakes run
// on `workers_`,
// received payloads on the Decryptbox's workers, HS1s on the
// HandshakeDispatcher's workers, HS2s and history results on the message
// client's delivery thread. close() stops taking
// work, closes the message client, wakes every wait (the cache) and joins
// both worker groups; the destructor then destroys the message client
// first, which joins its delivery thread while the handshake engine and the
// receive path still exist.
class Zizirazur::Impl {
 public:
  // Sends waiting for a thread at most; a put beyond is refused.
  static constexpr std::size_t MAX_SEND_THREADS = 128;
  static constexpr std::size_t MAX_SENDS_QUEUED = 65536;
  // Send threads kept waiting once the sends are done, so that the next
  // send starts at once instead of behind a new thread.
  static constexpr std::size_t IDLE_SEND_THREADS = 2;
  inline static const std::string CLOSED = "Zizirazur is closed.";

  Impl(const std::string& uid, const std::string& password, const std::string& configPath);
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl();

  void start();
  void start(const std::string& ticket, const outbox::Callback& callback);
  void close();

  std::string shakeHands(const std::string& uid, int validity);
  std::string shakeHands(const std::string& uid, int validity,
                         const std::function<void(const EphemeralSymKey&)>& callback);

  void attachInbox(const outbox::Inbox& inbox, const outbox::Filter& filter);
  void removeInbox(const outbox::Inbox& inbox, const outbox::Filter& filter);

  void put(const std::string& uid, const Values& payload, const Values& options,
           const std::function<void(const Exception&)>& onError);
  void putUsingLongTermKeys(const std::string& uid, const Values& payload, const Values& options,
                            const std::function<void(const Exception&)>& onError,
                            const outbox::Callback& done = outbox::Callback::NO_CALLBACK);

  std::string sign(const std::string& data) const;
  bool verify(const std::string& data, const std::string& signature, const std::string& uid) const;
  std::string signBytes(const std::string& data) const;
  bool verifyBytes(const std::string& data, const std::string& signature,
                   const std::string& uid) const;
  const std::string& getUID() const { return credentials_.uid(); }

  void save(std::ostream& out, const std::string& password) const;
  void load(std::istream& in, const std::string& password);

 std::string lastTicket() const;
  outbox::Outbox& outbox() { return *outbox_; }

 private:
  using ErrorCallback = std::function<void(const Exception&)>;

  // Runs `send` on a worker; reports a refusal to onError.
  void submitSend(std::function<void()> send, const ErrorCallback& onError);
  void sendWithSessionKey(const std::string& uid, const Values& payload, const Values& options,
                          const ErrorCallback& onError);
  void sendWithLongTermKeys(const std::string& uid, const Values& payload, const Values& options,
                            const ErrorCallback& onError, const outbox::Callback& done);
  // Hands `error` to onError on a worker, so that callers that put while
  // holding a lock of their own never see onError on their thread.
  void reportOnWorker(const ErrorCallback& onError, std::exception_ptr error);
  // Seal `payload` and hand it to the message client (both may throw).
  void putSealed(const std::string& uid, const CryptoCache::KeyUse& use, const Values& payload,
                 const Values& options);
  void putSealedLongTerm(const std::string& uid, const std::string& peerKey,
                         const Values& payload, const Values& options,
                         const outbox::Callback& done);
  // Starts a handshake: a new HS1 signed and put. Throws as shakeHands.
  std::string sendHS1(const std::string& uid, int validity);
  CryptoCache::KeyUse keyForEncryption(const std::string& uid);
  // The cache stored a session key: ends the handshake wait for it.
  void keyStored(const std::string& uid, const std::string& keyID);
  // The payload message (without its key field) and the fingerprint of its
  // sealed text (CryptoCache::fingerprintOf).
  Values sealed(const std::string& key, const Values& payload, std::string& fingerprint) const;
  void remember(const std::string& ticket);
  Deadline waitDeadline() const { return Deadline::after(waitLimit_); }

  PropertyStore settings_;
  const Credentials credentials_;
  std::unique_ptr<outbox::Outbox> outbox_;  // destroyed first, see ~Impl
  outbox::Notifier notifier_;
  std::unique_ptr<CryptoCache> cache_;
  std::unique_ptr<Handshakebox> engine_;
  std::unique_ptr<HandshakeDispatcher> dispatcher_;  // HS1s off the delivery thread
  std::unique_ptr<Decryptbox> receiver_;
  const std::chrono::milliseconds waitLimit_;
  const SignUtil::PrivateKey signingKey_;
  LongTermSecrets longTermSecrets_;
  mutable Mutex ticketMutex_;
  std::string ticket_ KOVA_GUARDED_BY(ticketMutex_);
  Mutex closeMutex_;
  std::atomic<bool> started_{false};
  std::atomic<bool> closed_{false};
  // Waits of handshakes started with a callback.
  HandshakeWaits handshakeWaits_{MAX_SENDS_QUEUED};
  WorkerGroup workers_;  // last: its threads end before anything they use
};

}  // namespace orvex::cryptobox
