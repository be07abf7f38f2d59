#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "cryptobox/crypto_cache.h"
#include "cryptobox/handshake_fields.h"
#include "cryptobox/peer_window.h"
#include "orvex/filter.h"
#include "orvex/inbox.h"
#include "orvex/key_pair.h"
#include "orvex/outbox.h"
#include "orvex/thread_annotations.h"
#include "orvex/values.h"
#include "pki/certificate.h"
#include "pki/credentials.h"
#include "pki/key_agreement.h"
#include "pki/sign_util.h"

namespace orvex::cryptobox {

// The handshake that agrees a session key between two identities:
//
//   initiator A                                   responder B
//   generateHS1: ephemeral pair pending under a
//   fresh key ID; HS1 (signed) ------------------> handleHS1: verify with A's
//                                                  certificate, new ephemeral
//                                                  pair, store the key for A
//                <-------------------------------- HS2 (signed)
//   handleHS2: verify with B's certificate, agree
//   with the pending pair, store the key for B
//
// Both ends store the raw ECDH secret of the two ephemeral keys under the
// key ID with the agreed number of uses, owner the own UID. A message is
// signed over "ACTION" "VERSION" "EC_KEY" "KEY_ID" "KEY_VALIDITY" with the
// sender's RSA key, and those fields are read strictly (HandshakeFields).
//
// Replays: an HS1 key ID is answered once per peer (remembered in a bounded,
// aged window, and never while a key under that ID is stored), and the key a
// responder stores waits for the initiator's first payload before it serves
// this side's sends, so a replayed old HS1 costs at most one answer and
// never loses a payload. An HS2 completes a handshake only when it comes
// from the identity the HS1 went to.
//
// Threads: call() may run on several threads at once (the Zizirazur hands
// HS1s to a HandshakeDispatcher and HS2s from its delivery thread), and
// sends HS2 from there; generateHS1 runs on the thread that starts a
// handshake. Shared state lives in the crypto cache and the answered window
// (own lock). No failure leaves call(): every dropped message is logged
// (level 5, context 16).
class Handshakebox {
 public:
  inline static const std::string ACTION = "ACTION";
  inline static const std::string HS1 = "HS1";
  inline static const std::string HS2 = "HS2";
  inline static const std::string VERSION = "VERSION";
  inline static const std::string VERSION_NUMBER = "0.3.0-draft2";
  inline static const std::string KEY_ID = "KEY_ID";
  inline static const std::string EC_KEY = "EC_KEY";
  inline static const std::string KEY_VALIDITY = "KEY_VALIDITY";
  inline static const std::string SIGNATURE = "SIGNATURE";
  inline static const std::string SEND_SIGNING_CERT = "SEND_SIGNING_CERT";
  // Prefix of "CERT_CHAIN0", "CERT_CHAIN1", ...
  inline static const std::string CERT_CHAIN = "CERT_CHAIN";
  // Marker of the long-term form of an encrypted payload.
  inline static const std::string LONG_TERM_KEY = "LONG_TERM_KEY";
  // As peers have it: 62 characters, without "x" and with "z" twice.
  inline static const std::string KEY_ID_ALPHABET =
      "abcdefghijklmnopqrstuvwzyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static constexpr int KEY_ID_LENGTH = 5;
  // HS1 key IDs answered, remembered per peer so that no key ID is answered
  // twice: at most this many per peer and in all, for at most a day.
  static constexpr std::size_t ANSWERED_PER_PEER = 1024;
  static constexpr std::size_t ANSWERED_TOTAL = 16384;
  static constexpr std::chrono::seconds ANSWERED_AGE{24 * 3600};

  Handshakebox(const Credentials& credentials, CryptoCache& cache, outbox::Outbox& outbox);
  Handshakebox(const Handshakebox&) = delete;
  Handshakebox& operator=(const Handshakebox&) = delete;
  virtual ~Handshakebox();

  // What the owner attaches to its message client.
  outbox::Inbox& inbox() { return inbox_; }
  outbox::Filter& filter() { return filter_; }

  // Accepts messages whose "ACTION" is "HS1" or "HS2".
  bool filter(const Values& message, const Values& metadata) const;
  // Handles one accepted message (see the class comment).
  void call(const Values& message, const Values& metadata);

  // A signed HS1 proposing `validity` uses; its ephemeral pair is pending
  // in the cache under a key ID that no pending handshake and no session key
  // with `uid` has. IllegalArgumentException "Key validity must be between
  // 0 and 1000000." for another validity.
  virtual Values generateHS1(const std::string& uid, int validity);
  // Agrees and stores the key for the HS1's sender and returns the signed
  // HS2. Throws MalformedHandshakeException for a malformed HS1.
  Values generateHS2(const Values& hs1, const Values& metadata);
  // The certificate of the message's sender ("from"): from the cache here.
  virtual Certificate getCertificate(const Values& message, const Values& metadata);

  void handleHS1(const Values& hs1, const Values& metadata);
  void handleHS2(const Values& hs2, const Values& metadata);

  // Stores for `peer` the key agreed from the two keys under `keyID` with
  // `validity` uses, unless a key is stored under that ID already.
  // `confirmed` false (the responder's side): the key serves for encryption
  // only once a payload from the peer opened under it (CryptoCache).
  void negotiateAndStore(const KeyAgreement::PublicKey& peerPublicKey,
                         const KeyAgreement::PrivateKey& ownPrivateKey, const std::string& keyID,
                         const std::string& peer, const int& validity, bool confirmed = true);

  // Later deliveries are ignored (the owner is shutting down).
  void close() { closed_ = true; }

  // Makes the ephemeral pair of the next handshake (either side's) unless
  // one is ready. Called once this side is done with a handshake (the
  // initiator when its key has arrived, the responder once its HS2 has
  // left), so that the next handshake does not make its pair on its own
  // path. A failure is logged and leaves the next handshake to make its
  // own.
  void prepareNextPair() noexcept;

 protected:
  // The sender's UID from the metadata; MalformedHandshakeException when
  // there is none.
  static std::string senderOf(const Values& metadata);
  // Whether the message's signature verifies with its sender's certificate;
  // logs the drop when not.
  bool verified(const Values& message, const Values& metadata);
  // Adds "SIGNATURE" over the signed fields.
  void sign(Values& message) const;
  // generateHS2 for an HS1 whose fields have been read already.
  virtual Values answerHS1(const Values& hs1, const HandshakeFields& fields,
                           const Values& metadata);

  const Credentials& credentials_;
  CryptoCache& cache_;
  outbox::Outbox& outbox_;

 private:
  outbox::Inbox inbox_;
  outbox::Filter filter_;
  // A new ephemeral pair, with its private key decoded for the agreement.
  struct FreshPair {
    KeyPair pair;
    std::optional<KeyAgreement::PrivateKey> decoded;
  };
  static FreshPair makePair();
  // The pair prepared ahead if there is one, else a new one. Each pair
  // serves one handshake.
  FreshPair takePair();

  const SignUtil::PrivateKey signingKey_;
  Mutex spareLock_;
  std::optional<FreshPair> spare_ KOVA_GUARDED_BY(spareLock_);
  PeerWindow answered_{ANSWERED_PER_PEER, ANSWERED_TOTAL, ANSWERED_AGE};
  std::atomic<bool> closed_{false};
};

}  // namespace orvex::cryptobox
