#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "cryptobox/deadline.h"
#include "cryptobox/ephemeral_key_pair.h"
#include "cryptobox/peer_window.h"
#include "core/secret.h"
#include "orvex/cache_map.h"
#include "orvex/ephemeral_sym_key.h"
#include "orvex/exception.h"
#include "orvex/thread_annotations.h"
#include "pki/certificate.h"

namespace orvex::cryptobox {

// What the session layer knows about peers and handshakes in flight: peers'
// certificates and long-term public encryption keys (by UID), the pending
// ephemeral pairs of handshakes started here (by key ID) and the session keys
// agreed with each peer (by peer UID, then key ID). Every entry ages after
// the time-to-live given at construction (-1: never).
//
// Threads: every operation may run on any thread. One lock (`mutex_`) guards
// the session-key maps, every change of a value in any map and the waiter
// counts; it is never held while waiting. Session keys are read and their
// uses taken only under it, so two threads never take the same use. Lookups
// return copies; use*() operations take a use and hand out the key bytes.
//
// Session keys a responder agreed (stored unconfirmed) serve for encryption
// only once a payload from the peer has opened under them: an HS1 replayed
// to this side may agree a key the peer does not hold, and sending under it
// would lose every payload without an error. A peer has at most
// MAX_SESSION_KEYS_PER_PEER keys; storing beyond evicts aged, exhausted and
// then the oldest unconfirmed keys.
//
// Replay and reflection: for each session key the cache remembers which
// payloads opened under it and which this side sealed under it (by the
// first FINGERPRINT_LENGTH bytes of the sealed text, its random nonce), so
// a payload is opened once and one of our own, reflected back, is refused;
// this memory goes with the key, and is bounded by the key's uses. Long-term
// payloads have no such bound: a window of LONG_TERM_WINDOW_PER_PEER per peer
// and LONG_TERM_WINDOW_TOTAL in all, for at most LONG_TERM_WINDOW_AGE, is kept
// of those opened and of those sent.
//
// Aged entries (session keys, pending pairs) are evicted when keys are stored
// (at most every SWEEP_INTERVAL) or by evictAged(), so a finite time-to-live
// frees their memory.
//
// Waits end when the value arrives, at their deadline
// (Zizirazur::HandshakeTimeoutException "Handshake timed out.") or when the
// cache is closed (ClosedException). A wait that ends without a value leaves
// no empty entry behind once its last waiter has gone.
class CryptoCache {
 public:
  class EphemeralSymKeyExpiredException : public ::orvex::Exception {
   public:
    EphemeralSymKeyExpiredException() : ::orvex::Exception("Ephemeral symkey has expired.") {}
  };
  // A wait ended because the session layer closes.
  class ClosedException : public ::orvex::Exception {
   public:
    ClosedException() : ::orvex::Exception("The session layer is closed.") {}
  };

  // A payload opened before under the same key, or within the long-term
  // window, delivered again.
  class ReplayedPayloadException : public ::orvex::Exception {
   public:
    ReplayedPayloadException() : ::orvex::Exception("The payload was delivered before (replay).") {}
  };
  // One of this identity's own payloads, sent back to it by the peer.
  class ReflectedPayloadException : public ::orvex::Exception {
   public:
    ReflectedPayloadException()
        : ::orvex::Exception("The payload is one this identity sent (reflection).") {}
  };

  static constexpr std::size_t MAX_SESSION_KEYS_PER_PEER = 16;
  static constexpr std::size_t FINGERPRINT_LENGTH = 16;
  // About 110 bytes an entry: two windows of at most 16384 entries each,
  // 3.5 MB per session layer once full.
  static constexpr std::size_t LONG_TERM_WINDOW_PER_PEER = 1024;
  static constexpr std::size_t LONG_TERM_WINDOW_TOTAL = 16384;
  static constexpr std::chrono::seconds LONG_TERM_WINDOW_AGE{24 * 3600};
  static constexpr std::chrono::seconds SWEEP_INTERVAL{60};

  // What identifies a sealed payload (Base64-decoded "CIPHER_TEXT"): its
  // nonce, or as much of it as there is.
  static std::string fingerprintOf(const std::string& sealed) {
    return sealed.substr(0, FINGERPRINT_LENGTH);
  }

  // A session key's bytes with its key ID, after one use has been taken.
  struct KeyUse {
    std::string keyID;
    util::SecretText key;
  };

  CryptoCache() : CryptoCache(-1) {}
  // IllegalArgumentException "ttl cannot be less than -1" for ttl < -1.
  explicit CryptoCache(long ttl);
  CryptoCache(const CryptoCache&) = delete;
  CryptoCache& operator=(const CryptoCache&) = delete;
  virtual ~CryptoCache();

  // Wakes every waiter with ClosedException; later waits throw it at once.
  virtual void close();

  // Told the peer and key ID of every session key stored, on the storing
  // thread, after the cache's lock is released: for waits that hold no
  // thread. It must be quick and must not throw. Replaces the previous one.
  using KeyStoredListener = std::function<void(const std::string& uid, const std::string& keyID)>;
  void setKeyStoredListener(KeyStoredListener listener);

  // ---- certificates and long-term keys, by peer UID
  void putCertificate(const std::string& uid, const Certificate& certificate);
  // True when a certificate is present, aged or not.
  virtual bool hasCertificate(const std::string& uid);
  // NoSuchElementException "No such element." when absent,
  // CacheMap TimeoutException "CacheMap timed out." when aged.
  virtual Certificate getCertificate(const std::string& uid);
  Certificate waitForCertificate(const std::string& uid, const Deadline& deadline);

  void putPublicLongtermEncryptionKey(const std::string& uid, const std::string& key);
  virtual bool hasPublicLongtermEncryptionKey(const std::string& uid);
  virtual std::string getPublicLongtermEncryptionKey(const std::string& uid);
  std::string waitForPublicLongtermEncryptionKey(const std::string& uid, const Deadline& deadline);
  // The peer's long-term key for a send or a received payload: the cached
  // key when there is one, else a wait for it until `deadline`. (The
  // key-server cache asks the server instead of waiting.)
  virtual std::string publicLongtermEncryptionKeyFor(const std::string& uid,
                                                     const Deadline& deadline);
  // The peer's long-term key when it is held and not aged; never waits and
  // never asks the key server.
  std::optional<std::string> freshPublicLongtermEncryptionKey(const std::string& uid) const;
  // Runs `then` once the peer's long-term key is as available as it will
  // get without waiting: here at once, on the calling thread. (The
  // key-server cache first looks it up without holding the calling thread,
  // and runs `then` on its lookup thread.) `then` must not throw.
  virtual void whenLongTermKeyLookedUp(const std::string& uid, std::function<void()> then);

  // ---- pending handshakes, by key ID
  // Stores `pair` (replacing a pending pair of the same key ID).
  void addEphemeralKeyPair(const std::string& keyID, const EphemeralKeyPair& pair);
  // Stores `pair` under the first key ID `draw` gives that is neither
  // pending nor the ID of a session key with `peer`; returns it. Draws and
  // stores under one lock, so concurrent handshakes never share an ID.
  template <typename Draw>
  std::string addEphemeralKeyPairUnderNewKeyID(const std::string& peer,
                                               const EphemeralKeyPair& pair, Draw draw);
  bool hasEphemeralKeyPair(const std::string& keyID);
  // A copy; NoSuchElementException "No such element." when absent,
  // TimeoutException "CacheMap timed out." when aged.
  EphemeralKeyPair getEphemeralKeyPair(const std::string& keyID);
  void removeEphemeralKeyPair(const std::string& keyID);

  // ---- session keys, by peer UID and key ID
  void putEphemeralSymKey(const std::string& uid, const EphemeralSymKey& key);
  // Stores `key` unless a key with its ID is stored for `uid` (the first
  // key agreed under a key ID stays); returns whether it was stored.
  // `confirmed` false (a responder's key): not used for encryption until a
  // payload from `uid` opens under it. Throws IllegalStateException "Too
  // many session keys with <uid>." when the peer's keys are all confirmed,
  // usable and young and `key` is not confirmed.
  bool putEphemeralSymKeyIfAbsent(const std::string& uid, const EphemeralSymKey& key,
                                  bool confirmed = true);
  // The peer has at least one entry.
  bool hasEphemeralSymKey(const std::string& uid);
  // The peer has a key under `keyID`.
  bool hasEphemeralSymKey(const std::string& uid, const std::string& keyID);

  // The first key of the peer, in key-ID order, with a use left for
  // encryption and not aged. NoSuchElementException "No EphemeralSymKey
  // found." (nothing known about the peer), "No EphemeralSymKeys found." (no
  // key stored), "No valid EphemeralSymKeys found." (none usable).
  EphemeralSymKey getEphemeralSymKeyForEncryption(const std::string& uid);
  // The key under `keyID`. NoSuchElementException "No EphemeralSymKey found."
  // / "No EphemeralSymKey with keyID found"; a key without a use left for
  // `uid` is removed and EphemeralSymKeyExpiredException thrown.
  EphemeralSymKey getEphemeralSymKeyForDecryption(const std::string& uid, const std::string& keyID);
  // The key under `keyID`, for encryption, without waiting:
  // EphemeralSymKeyExpiredException when it is not stored (any more) or has
  // no use left (it is then removed).
  EphemeralSymKey getEphemeralSymKeyForEncryption(const std::string& uid, const std::string& keyID);
  // Waits for the key under `keyID`; a key without a use left is removed and
  // EphemeralSymKeyExpiredException thrown.
  EphemeralSymKey waitForEphemeralSymKeyForEncryption(const std::string& uid,
                                                      const std::string& keyID,
                                                      const Deadline& deadline);
  EphemeralSymKey waitForEphemeralSymKeyForDecryption(const std::string& uid,
                                                      const std::string& keyID,
                                                      const Deadline& deadline);
  // Waits until the peer has a key usable for encryption, waking when a key
  // is stored for it; exhausted keys found on the way are removed.
  EphemeralSymKey waitForEphemeralSymKeyForEncryption(const std::string& uid,
                                                      const Deadline& deadline);

  // As getEphemeralSymKeyForEncryption / the one-argument wait, taking one
  // use of the key found in the same step.
  KeyUse useEphemeralSymKeyForEncryption(const std::string& uid);
  KeyUse waitToUseEphemeralSymKeyForEncryption(const std::string& uid, const Deadline& deadline);
  // Takes one use of the key under `keyID` for a message from `sender`
  // (none for the owner's own messages). EphemeralSymKeyExpiredException when
  // the key is gone, EphemeralSymKey::NoUsesLeftException when no use is left.
  // With the payload's `fingerprint`: ReplayedPayloadException when a payload
  // with it opened under the key before, ReflectedPayloadException when this
  // side sealed it (unless `sender` is the owner); a use confirms the key.
  void useEphemeralSymKeyForDecryption(const std::string& sender, const std::string& keyID,
                                       const std::string& fingerprint = {});
  // Notes that this side sealed a payload with `fingerprint` under the key
  // `keyID` with `uid`.
  void rememberSealed(const std::string& uid, const std::string& keyID,
                      const std::string& fingerprint);

  // ---- long-term payloads
  // Notes a payload sealed for `uid` under the long-term keys.
  void rememberLongTermSealed(const std::string& uid, const std::string& fingerprint);
  // Accepts a long-term payload from `sender` that opened, once:
  // ReflectedPayloadException for one this side sealed for `sender`,
  // ReplayedPayloadException for one accepted before (within the window).
  void acceptLongTermOpened(const std::string& sender, const std::string& fingerprint);

  // Valued session keys stored for `uid`.
  std::size_t sessionKeyCount(const std::string& uid);
  // Peers with session-key entries, pending pairs.
  std::size_t peerCount();
  std::size_t pendingCount();
  // Evicts aged session keys, pending pairs and long-term window entries.
  void evictAged();

 protected:
  // Whether the certificate / long-term key of `uid` is present and not
  // aged, without creating an entry.
  bool hasFreshCertificate(const std::string& uid) const;
  bool hasFreshPublicLongtermEncryptionKey(const std::string& uid) const;

 private:
  using SessionKeys = CacheMap<std::string, EphemeralSymKey>;
  using Clock = std::chrono::steady_clock;
  // What goes with a stored session key, under the same lock.
  struct KeyRecord {
    bool confirmed = true;
    Clock::time_point stored = Clock::now();
    std::set<std::string> opened;  // fingerprints of payloads opened under the key
    std::set<std::string> sealed;  // fingerprints of payloads this side sealed
  };

  std::shared_ptr<SessionKeys> peerKeys(const std::string& uid) KOVA_REQUIRES(mutex_);
  std::shared_ptr<SessionKeys> findPeerKeys(const std::string& uid) const KOVA_REQUIRES(mutex_);
  EphemeralSymKey* findForEncryption(const std::string& uid) KOVA_REQUIRES(mutex_);
  EphemeralSymKey* scanForEncryption(const std::string& uid, SessionKeys& keys)
      KOVA_REQUIRES(mutex_);
  bool isConfirmed(const std::string& uid, const std::string& keyID) const KOVA_REQUIRES(mutex_);
  void dropSessionKey(SessionKeys& keys, const std::string& uid, const std::string& keyID)
      KOVA_REQUIRES(mutex_);
  void erasePeer(const std::string& uid) KOVA_REQUIRES(mutex_);
  // Frees a place for a new key of `uid`; false when none may go.
  bool makeRoom(const std::string& uid, SessionKeys& keys, bool confirmed) KOVA_REQUIRES(mutex_);
  void evictAgedLocked() KOVA_REQUIRES(mutex_);
  void sweepIfDue() KOVA_REQUIRES(mutex_);
  EphemeralSymKey* waitForEncryption(UniqueLock& lock, const std::string& uid,
                                     const Deadline& deadline) KOVA_REQUIRES(mutex_);
  EphemeralSymKey waitForSessionKey(const std::string& uid, const std::string& keyID,
                                    const Deadline& deadline, bool forEncryption);
  void removeSessionKey(const std::string& uid, const std::string& keyID) KOVA_REQUIRES(mutex_);
  bool isSessionKeyID(const std::string& uid, const std::string& keyID) const KOVA_REQUIRES(mutex_);

  template <typename V>
  V waitFor(CacheMap<std::string, V>& map, const std::string& waiterKey, const std::string& key,
            const Deadline& deadline);
  template <typename V>
  void forgetWaiter(CacheMap<std::string, V>& map, const std::string& waiterKey,
                    const std::string& key) KOVA_REQUIRES(mutex_);

  const long ttl_;
  CacheMap<std::string, std::string> longTermKeys_;
  CacheMap<std::string, Certificate> certificates_;
  CacheMap<std::string, EphemeralKeyPair> keyPairs_;
  mutable Mutex mutex_;
  std::condition_variable keyStored_;                                // with mutex_
  std::map<std::string, std::shared_ptr<SessionKeys>> sessionKeys_ KOVA_GUARDED_BY(mutex_);
  std::map<std::string, int> waiters_ KOVA_GUARDED_BY(mutex_);
  std::map<std::string, std::map<std::string, KeyRecord>> records_ KOVA_GUARDED_BY(mutex_);
  Clock::time_point lastSweep_ KOVA_GUARDED_BY(mutex_) = Clock::now();
  PeerWindow longTermOpened_{LONG_TERM_WINDOW_PER_PEER, LONG_TERM_WINDOW_TOTAL,
                             LONG_TERM_WINDOW_AGE};
  PeerWindow longTermSealed_{LONG_TERM_WINDOW_PER_PEER, LONG_TERM_WINDOW_TOTAL,
                             LONG_TERM_WINDOW_AGE};
  bool closed_ KOVA_GUARDED_BY(mutex_) = false;
  KeyStoredListener keyStoredListener_ KOVA_GUARDED_BY(mutex_);
};

template <typename Draw>
std::string CryptoCache::addEphemeralKeyPairUnderNewKeyID(const std::string& peer,
                                                          const EphemeralKeyPair& pair, Draw draw) {
  MutexLock lock(mutex_);
  for (;;) {
    std::string keyID = draw();
    const auto pending = keyPairs_.find(keyID);
    if ((pending && static_cast<bool>(*pending)) || isSessionKeyID(peer, keyID)) continue;
    keyPairs_[keyID] = pair;
    return keyID;
  }
}

}  // namespace orvex::cryptobox
