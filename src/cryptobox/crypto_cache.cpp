/*
 * Keeps per-peer cryptographic material behind one mutex: certificates, public long-term
 * encryption keys, pending ephemeral key pairs by key ID, and per-peer session keys with a record
 * of each key's storing time, confirmation and payload fingerprints. A caller can wait for a value
 * that is not there yet: it registers a waiter count in one shared name space, blocks on the map
 * entry's monitor outside the mutex, and when the last waiter leaves, an entry that is still empty
 * is removed. Storing a session key wakes keyStored_ and then calls the optional listener after
 * the lock is released. close() marks the cache closed and interrupts every map, so blocked
 * callers throw ClosedException. Replayed and reflected payloads are refused by checking
 * fingerprints against those already opened and sealed, per key or per long-term channel.
 */
#include "cryptobox/crypto_cache.h"

#include <optional>
#include <vector>

#include "orvex/zizirazur.h"

namespace orvex::cryptobox {
namespace {

using HandshakeTimeoutException = Zizirazur::HandshakeTimeoutException;

// findForEncryption chooses among the first three: no map for the peer, no entry with a value, or
// values present but none confirmed, young and with uses left.
const std::string NO_KEY_FOR_PEER = "No EphemeralSymKey found.";
const std::string NO_KEYS_FOR_PEER = "No EphemeralSymKeys found.";
const std::string NO_VALID_KEY = "No valid EphemeralSymKeys found.";
const std::string NO_KEY_WITH_ID = "No EphemeralSymKey with keyID found";
const std::string NO_SUCH_ELEMENT = "No such element.";

// Waiter counts of all maps share one name space.
std::string certificateWaiter(const std::string& uid) { return "c\n" + uid; }
std::string longTermKeyWaiter(const std::string& uid) { return "l\n" + uid; }
// The leading letter keeps the kinds apart: uid "a" gives "c\na" for its certificate and "l\na"
// for its long-term key, and with keyID "k" it gives "s\na\nk".
std::string sessionKeyWaiter(const std::string& uid, const std::string& keyID) {
  return "s\n" + uid + "\n" + keyID;
}

// Only waitForSessionKey reads this result: kTimeout picks HandshakeTimeoutException over
// EphemeralSymKeyExpiredException when the key is missing afterwards.
enum class Woken { kValue, kTimeout, kInterrupted };

// Blocks on `monitor` until it has a value, `deadline` passes or it is
// interrupted; holds no lock of the cache meanwhile.
template <typename MonitorRef>
Woken block(const MonitorRef& monitor, const Deadline& deadline) {
  try {
    if (deadline.unlimited()) {
      monitor.wait();
    } else {
      monitor.wait(deadline.remaining());
    }
    // A normal return does not prove the entry still holds a value; callers check it again under
    // the lock.
    return Woken::kValue;
  } catch (const Exception&) {
    // The map's time-out and interruption have no common base but
    // Exception; the deadline tells them apart.
    return deadline.passed() ? Woken::kTimeout : Woken::kInterrupted;
  }
}

}  // namespace

// peerKeys builds each peer's session-key map with the same ttl_, and a negative ttl_ makes
// evictAgedLocked skip its sweep.
CryptoCache::CryptoCache(long ttl)
    : ttl_(ttl), longTermKeys_(ttl), certificates_(ttl), keyPairs_(ttl) {}

CryptoCache::~CryptoCache() = default;

// Calls `then` right away on the calling thread; the uid is not consulted.
void CryptoCache::whenLongTermKeyLookedUp(const std::string&, std::function<void()> then) {
  then();
}

void CryptoCache::close() {
  {
    MutexLock lock(mutex_);
    closed_ = true;
    // A session-key map created after this point is interrupted by peerKeys, which checks closed_.
    for (const auto& entry : sessionKeys_) entry.second->interruptAll();
    longTermKeys_.interruptAll();
    certificates_.interruptAll();
    keyPairs_.interruptAll();
  }
  // Notified after the lock is released, so waitForEncryption wakes, sees closed_ and throws
  // ClosedException.
  keyStored_.notify_all();
}

void CryptoCache::setKeyStoredListener(KeyStoredListener listener) {
  MutexLock lock(mutex_);
  // The put methods copy the listener under the lock and call it only after releasing the lock.
  keyStoredListener_ = std::move(listener);
}

// ---------------------------------------------------------------- waits

template <typename V>
V CryptoCache::waitFor(CacheMap<std::string, V>& map, const std::string& waiterKey,
                       const std::string& key, const Deadline& deadline) {
  // The monitor reference is taken under the lock but used after it is released, so it is kept
  // outside the inner scope.
  std::optional<typename CacheMap<std::string, V>::MonitorRef> monitor;
  {
    MutexLock lock(mutex_);
    if (closed_) throw ClosedException();
    // map[key] gives the key's entry, leaving an empty one if none exists. The waiter count stops
    // forgetWaiter from removing that entry while another caller still blocks on it.
    monitor.emplace(map[key]);
    ++waiters_[waiterKey];
  }
  // The result is ignored: whether the entry holds a value decides the outcome below.
  block(*monitor, deadline);
  MutexLock lock(mutex_);
  // The count is dropped before closed_ is checked, so a close never leaves a stale waiter count
  // behind.
  forgetWaiter(map, waiterKey, key);
  if (closed_) throw ClosedException();
  // Values change only under mutex_, so the copy is consistent.
  if (static_cast<bool>(*monitor)) return static_cast<V&>(*monitor);
  // A time-out and an interruption other than close both end here when no value arrived.
  throw HandshakeTimeoutException();
}

// Only the last waiter removes the entry, and only while it has no value. Example: with two
// waiters on "c\nA", the first leaves the count at 1 and returns; the second erases the count and
// removes the still-empty entry for "A".
template <typename V>
void CryptoCache::forgetWaiter(CacheMap<std::string, V>& map, const std::string& waiterKey,
                               const std::string& key) {
  const auto count = waiters_.find(waiterKey);
  if (count != waiters_.end()) {
    if (--count->second > 0) return;
    waiters_.erase(count);
  }
  const auto monitor = map.find(key);
  // With no count found, removal still goes ahead.
  if (monitor && !static_cast<bool>(*monitor)) map.remove(key);
}

// ---------------------------------------------------------------- certificates and long-term keys

void CryptoCache::putCertificate(const std::string& uid, const Certificate& certificate) {
  MutexLock lock(mutex_);
  certificates_[uid] = certificate;
}

// Counts only an entry that holds a value; an aged value still counts here, unlike in
// hasFreshCertificate.
bool CryptoCache::hasCertificate(const std::string& uid) {
  const auto monitor = certificates_.find(uid);
  return monitor && static_cast<bool>(*monitor);
}

Certificate CryptoCache::getCertificate(const std::string& uid) {
  MutexLock lock(mutex_);
  const auto monitor = certificates_.find(uid);
  // Only a missing entry is reported here; get() decides what an existing entry yields.
  if (!monitor) throw NoSuchElementException(NO_SUCH_ELEMENT);
  return monitor->get();
}

Certificate CryptoCache::waitForCertificate(const std::string& uid, const Deadline& deadline) {
  return waitFor(certificates_, certificateWaiter(uid), uid, deadline);
}

bool CryptoCache::hasFreshCertificate(const std::string& uid) const {
  const auto monitor = certificates_.find(uid);
  if (!monitor || !static_cast<bool>(*monitor)) return false;
  try {
    // get() throws once the value has aged past the ttl, so freshness is tested without keeping
    // the value.
    monitor->get();
    return true;
  } catch (const Exception&) {
    return false;  // aged
  }
}

void CryptoCache::putPublicLongtermEncryptionKey(const std::string& uid, const std::string& key) {
  MutexLock lock(mutex_);
  longTermKeys_[uid] = key;
}

bool CryptoCache::hasPublicLongtermEncryptionKey(const std::string& uid) {
  const auto monitor = longTermKeys_.find(uid);
  return monitor && static_cast<bool>(*monitor);
}

std::string CryptoCache::getPublicLongtermEncryptionKey(const std::string& uid) {
  MutexLock lock(mutex_);
  const auto monitor = longTermKeys_.find(uid);
  if (!monitor) throw NoSuchElementException(NO_SUCH_ELEMENT);
  return monitor->get();
}

std::string CryptoCache::waitForPublicLongtermEncryptionKey(const std::string& uid,
                                                            const Deadline& deadline) {
  return waitFor(longTermKeys_, longTermKeyWaiter(uid), uid, deadline);
}

std::string CryptoCache::publicLongtermEncryptionKeyFor(const std::string& uid,
                                                        const Deadline& deadline) {
  // Returns a cached value at once; otherwise it blocks until a key is put for uid, then ends with
  // HandshakeTimeoutException when the deadline passes first.
  if (hasPublicLongtermEncryptionKey(uid)) return getPublicLongtermEncryptionKey(uid);
  return waitForPublicLongtermEncryptionKey(uid, deadline);
}

std::optional<std::string> CryptoCache::freshPublicLongtermEncryptionKey(
    const std::string& uid) const {
  MutexLock lock(mutex_);
  const auto monitor = longTermKeys_.find(uid);
  // Missing, empty and aged values all yield nullopt.
  if (!monitor || !static_cast<bool>(*monitor)) return std::nullopt;
  try {
    return monitor->get();
  } catch (const Exception&) {
    return std::nullopt;  // aged
  }
}

bool CryptoCache::hasFreshPublicLongtermEncryptionKey(const std::string& uid) const {
  const auto monitor = longTermKeys_.find(uid);
  if (!monitor || !static_cast<bool>(*monitor)) return false;
  try {
    monitor->get();
    return true;
  } catch (const Exception&) {
    return false;
  }
}

// ---------------------------------------------------------------- pending handshakes

void CryptoCache::addEphemeralKeyPair(const std::string& keyID, const EphemeralKeyPair& pair) {
  MutexLock lock(mutex_);
  // Pending key pairs are indexed by key ID alone, not by peer.
  keyPairs_[keyID] = pair;
}

bool CryptoCache::hasEphemeralKeyPair(const std::string& keyID) {
  const auto monitor = keyPairs_.find(keyID);
  return monitor && static_cast<bool>(*monitor);
}

EphemeralKeyPair CryptoCache::getEphemeralKeyPair(const std::string& keyID) {
  MutexLock lock(mutex_);
  const auto monitor = keyPairs_.find(keyID);
  // Unlike getCertificate, an empty entry also throws here.
  if (!monitor || !static_cast<bool>(*monitor)) throw NoSuchElementException(NO_SUCH_ELEMENT);
  return monitor->get();
}

void CryptoCache::removeEphemeralKeyPair(const std::string& keyID) {
  MutexLock lock(mutex_);
  keyPairs_.remove(keyID);
}

// ---------------------------------------------------------------- session keys

std::shared_ptr<CryptoCache::SessionKeys> CryptoCache::peerKeys(const std::string& uid) {
  // Callers hold mutex_. The map is created on first use and interrupted at once when the cache is
  // closed, so a wait on it cannot block.
  std::shared_ptr<SessionKeys>& keys = sessionKeys_[uid];
  if (!keys) {
    keys = std::make_shared<SessionKeys>(ttl_);
    if (closed_) keys->interruptAll();
  }
  return keys;
}

// Never creates a map. The shared_ptr keeps a map alive for its holder even if erasePeer drops it
// meanwhile.
std::shared_ptr<CryptoCache::SessionKeys> CryptoCache::findPeerKeys(const std::string& uid) const {
  const auto it = sessionKeys_.find(uid);
  return it == sessionKeys_.end() ? nullptr : it->second;
}

bool CryptoCache::isSessionKeyID(const std::string& uid, const std::string& keyID) const {
  const std::shared_ptr<SessionKeys> keys = findPeerKeys(uid);
  // Also true for an empty entry that a waiter holds open.
  return keys && keys->find(keyID).has_value();
}

void CryptoCache::removeSessionKey(const std::string& uid, const std::string& keyID) {
  if (const std::shared_ptr<SessionKeys> keys = findPeerKeys(uid))
    dropSessionKey(*keys, uid, keyID);
}

// Removes the key and its record, and drops the peer's record map once it is empty.
void CryptoCache::dropSessionKey(SessionKeys& keys, const std::string& uid,
                                 const std::string& keyID) {
  keys.remove(keyID);
  const auto records = records_.find(uid);
  if (records == records_.end()) return;
  records->second.erase(keyID);
  if (records->second.empty()) records_.erase(records);
}

void CryptoCache::erasePeer(const std::string& uid) {
  sessionKeys_.erase(uid);
  records_.erase(uid);
}

// A key without a record counts as confirmed; only a record whose confirmed flag is false keeps a
// key from encryption.
bool CryptoCache::isConfirmed(const std::string& uid, const std::string& keyID) const {
  const auto records = records_.find(uid);
  if (records == records_.end()) return true;
  const auto record = records->second.find(keyID);
  return record == records->second.end() || record->second.confirmed;
}

// Returns true once fewer than MAX_SESSION_KEYS_PER_PEER keys hold values, evicting at most what
// it needs. Empty entries kept open by waiters never count. It first drops aged and exhausted
// keys, then the oldest unconfirmed key, and then, only for a confirmed caller, the oldest
// confirmed one. It returns false only when nothing may go.
bool CryptoCache::makeRoom(const std::string& uid, SessionKeys& keys, bool confirmed) {
  std::vector<std::string> valued;
  for (const std::string& keyID : keys.keys()) {
    const auto monitor = keys.find(keyID);
    if (monitor && static_cast<bool>(*monitor)) valued.push_back(keyID);
  }
  if (valued.size() < MAX_SESSION_KEYS_PER_PEER) return true;
  // Of no further use first: aged or exhausted keys.
  std::vector<std::string> kept;
  for (const std::string& keyID : valued) {
    const auto monitor = keys.find(keyID);
    bool spent = true;
    try {
      // An aged key makes get() throw, which leaves spent true.
      spent = monitor->get().usesLeftForEncryption() <= 0;
    } catch (const Exception&) {
    }
    if (spent) {
      dropSessionKey(keys, uid, keyID);
    } else {
      kept.push_back(keyID);
    }
  }
  if (kept.size() < MAX_SESSION_KEYS_PER_PEER) return true;
  // Then the oldest key the peer has never used (a key it asked for and
  // then abandoned, or that it does not hold); a key this side asked for
  // may also push out the oldest confirmed one.
  const auto oldest = [&](bool ofConfirmed) KOVA_REQUIRES(mutex_) -> const std::string* {
    const std::string* found = nullptr;
    Clock::time_point when = Clock::time_point::max();
    const auto records = records_.find(uid);
    for (const std::string& keyID : kept) {
      Clock::time_point stored = Clock::time_point::min();
      bool isConfirmedKey = true;
      if (records != records_.end()) {
        const auto record = records->second.find(keyID);
        if (record != records->second.end()) {
          stored = record->second.stored;
          isConfirmedKey = record->second.confirmed;
        }
      }
      if (isConfirmedKey == ofConfirmed && stored < when) {
        when = stored;
        found = &keyID;
      }
    }
    return found;
  };
  const std::string* victim = oldest(false);
  // An unconfirmed caller cannot push out a confirmed key, so it gets false when every kept key is
  // confirmed.
  if (!victim && confirmed) victim = oldest(true);
  if (!victim) return false;
  dropSessionKey(keys, uid, *victim);
  return true;
}

// Callers hold mutex_. lastSweep_ is set even when ttl_ is negative, so sweepIfDue still waits a
// full interval before the next call.
void CryptoCache::evictAgedLocked() {
  lastSweep_ = Clock::now();
  if (ttl_ < 0) return;
  for (auto peer = sessionKeys_.begin(); peer != sessionKeys_.end();) {
    SessionKeys& keys = *peer->second;
    for (const std::string& keyID : keys.keys()) {
      const auto monitor = keys.find(keyID);
      if (!monitor || !static_cast<bool>(*monitor)) continue;  // someone waits for it
      try {
        monitor->get();
      } catch (const SessionKeys::TimeoutException&) {
        dropSessionKey(keys, peer->first, keyID);
      }
    }
    // An entry still waited for keeps its peer's map alive.
    if (keys.size() == 0) {
      records_.erase(peer->first);
      peer = sessionKeys_.erase(peer);
    } else {
      ++peer;
    }
  }
  // Pending key pairs age the same way; empty entries that are waited for stay.
  for (const std::string& keyID : keyPairs_.keys()) {
    const auto monitor = keyPairs_.find(keyID);
    if (!monitor || !static_cast<bool>(*monitor)) continue;
    try {
      monitor->get();
    } catch (const CacheMap<std::string, EphemeralKeyPair>::TimeoutException&) {
      keyPairs_.remove(keyID);
    }
  }
}

void CryptoCache::sweepIfDue() {
  // Stores drive the sweep, so aged keys are evicted at most once per SWEEP_INTERVAL without a
  // separate thread.
  if (Clock::now() - lastSweep_ >= SWEEP_INTERVAL) evictAgedLocked();
}

void CryptoCache::evictAged() {
  {
    MutexLock lock(mutex_);
    evictAgedLocked();
  }
  // The long-term fingerprint sets are aged outside mutex_.
  longTermOpened_.evictAged();
  longTermSealed_.evictAged();
}

// Overwrites any value under the same key ID and replaces its record with KeyRecord{}, so the
// fingerprints remembered for the old value are gone.
void CryptoCache::putEphemeralSymKey(const std::string& uid, const EphemeralSymKey& key) {
  KeyStoredListener listener;
  {
    MutexLock lock(mutex_);
    listener = keyStoredListener_;
    sweepIfDue();
    const std::shared_ptr<SessionKeys> keys = peerKeys(uid);
    const auto existing = keys->find(key.getKeyID());
    // Room is made only for a new ID or an entry that is only waited for. The result is ignored,
    // so the key is stored even when nothing could be evicted.
    if (!existing || !static_cast<bool>(*existing)) makeRoom(uid, *keys, true);
    (*keys)[key.getKeyID()] = key;
    records_[uid][key.getKeyID()] = KeyRecord{};
  }
  // Wakes waitForEncryption callers for every peer; each one rescans its own peer.
  keyStored_.notify_all();
  if (listener) listener(uid, key.getKeyID());
}

bool CryptoCache::putEphemeralSymKeyIfAbsent(const std::string& uid, const EphemeralSymKey& key,
                                             bool confirmed) {
  KeyStoredListener listener;
  {
    MutexLock lock(mutex_);
    sweepIfDue();
    const std::shared_ptr<SessionKeys> keys = peerKeys(uid);
    // operator[] leaves an empty entry if the ID is new, which is why a failure below must remove
    // it again.
    auto monitor = (*keys)[key.getKeyID()];
    // The first value stored under an ID wins; a later one is refused with false.
    if (static_cast<bool>(monitor)) return false;
    if (!makeRoom(uid, *keys, confirmed)) {
      // No empty entry stays behind unless someone waits for it.
      if (waiters_.count(sessionKeyWaiter(uid, key.getKeyID())) == 0) keys->remove(key.getKeyID());
      // A peer whose map is left empty is dropped along with its records.
      if (keys->size() == 0) erasePeer(uid);
      throw IllegalStateException("Too many session keys with " + uid + ".");
    }
    KeyRecord record;
    record.confirmed = confirmed;
    records_[uid][key.getKeyID()] = std::move(record);
    // Storing through the monitor fills the very entry that waiters on this ID block on.
    monitor = key;
    listener = keyStoredListener_;
  }
  keyStored_.notify_all();
  if (listener) listener(uid, key.getKeyID());
  return true;
}

bool CryptoCache::hasEphemeralSymKey(const std::string& uid) {
  MutexLock lock(mutex_);
  const std::shared_ptr<SessionKeys> keys = findPeerKeys(uid);
  // size() also counts empty entries that are only waited for, unlike sessionKeyCount.
  return keys && keys->size() > 0;
}

std::size_t CryptoCache::sessionKeyCount(const std::string& uid) {
  MutexLock lock(mutex_);
  const std::shared_ptr<SessionKeys> keys = findPeerKeys(uid);
  if (!keys) return 0;
  std::size_t count = 0;
  for (const std::string& keyID : keys->keys()) {
    const auto monitor = keys->find(keyID);
    if (monitor && static_cast<bool>(*monitor)) ++count;
  }
  return count;
}

std::size_t CryptoCache::peerCount() {
  MutexLock lock(mutex_);
  return sessionKeys_.size();
}

std::size_t CryptoCache::pendingCount() { return keyPairs_.size(); }

bool CryptoCache::hasEphemeralSymKey(const std::string& uid, const std::string& keyID) {
  MutexLock lock(mutex_);
  const std::shared_ptr<SessionKeys> keys = findPeerKeys(uid);
  if (!keys) return false;
  const auto monitor = keys->find(keyID);
  return monitor && static_cast<bool>(*monitor);
}

// Callers hold mutex_. Returns the first key in keys() order that is confirmed, not aged and still
// has encryption uses; the pointer is only good while the lock is held.
EphemeralSymKey* CryptoCache::findForEncryption(const std::string& uid) {
  const std::shared_ptr<SessionKeys> keys = findPeerKeys(uid);
  if (!keys) throw NoSuchElementException(NO_KEY_FOR_PEER);
  bool stored = false;
  for (const std::string& keyID : keys->keys()) {
    const auto monitor = keys->find(keyID);
    // An entry without a value is a wait for a key still being agreed.
    if (!monitor || !static_cast<bool>(*monitor)) continue;
    stored = true;
    // An unconfirmed key still counts as stored, so the message becomes NO_VALID_KEY.
    if (!isConfirmed(uid, keyID)) continue;
    try {
      EphemeralSymKey& key = monitor->get();
      if (key.usesLeftForEncryption() > 0) return &key;
    } catch (const SessionKeys::TimeoutException&) {
      // An aged key no longer serves for encryption; a younger one may.
    }
  }
  throw NoSuchElementException(stored ? NO_VALID_KEY : NO_KEYS_FOR_PEER);
}

// Unlike findForEncryption, it drops exhausted keys as it scans and returns null rather than
// throwing.
EphemeralSymKey* CryptoCache::scanForEncryption(const std::string& uid, SessionKeys& keys) {
  for (const std::string& keyID : keys.keys()) {
    const auto monitor = keys.find(keyID);
    if (!monitor || !static_cast<bool>(*monitor)) continue;
    try {
      EphemeralSymKey& key = monitor->get();
      if (key.usesLeftForEncryption() <= 0) {
        dropSessionKey(keys, uid, keyID);  // exhausted: of no further use
      } else if (isConfirmed(uid, keyID)) {
        return &key;
      }
    } catch (const SessionKeys::TimeoutException&) {
    }
  }
  return nullptr;
}

EphemeralSymKey* CryptoCache::waitForEncryption(UniqueLock& lock, const std::string& uid,
                                                const Deadline& deadline) {
  // Wake-ups for other peers, and spurious ones, just lead to another scan.
  for (;;) {
    if (closed_) throw ClosedException();
    const std::shared_ptr<SessionKeys> keys = peerKeys(uid);
    if (EphemeralSymKey* key = scanForEncryption(uid, *keys)) return key;
    // Woken by every key stored for any peer, and by close().
    if (deadline.unlimited()) {
      keyStored_.wait(lock);
    } else if (keyStored_.wait_until(lock, deadline.at()) == std::cv_status::timeout) {
      if (closed_) throw ClosedException();
      if (EphemeralSymKey* key = scanForEncryption(uid, *keys)) return key;
      // A map created only for this wait is removed again, unless erasePeer already dropped it or
      // another map replaced it.
      if (keys->size() == 0 && findPeerKeys(uid) == keys) erasePeer(uid);
      throw HandshakeTimeoutException();
    }
  }
}

EphemeralSymKey CryptoCache::waitForSessionKey(const std::string& uid, const std::string& keyID,
                                               const Deadline& deadline, bool forEncryption) {
  const std::string waiter = sessionKeyWaiter(uid, keyID);
  std::optional<SessionKeys::MonitorRef> monitor;
  {
    MutexLock lock(mutex_);
    if (closed_) throw ClosedException();
    // peerKeys may create the peer's map only so that the wait has an entry to block on.
    monitor.emplace((*peerKeys(uid))[keyID]);
    ++waiters_[waiter];
  }
  const Woken woken = block(*monitor, deadline);

  MutexLock lock(mutex_);
  const std::shared_ptr<SessionKeys> keys = findPeerKeys(uid);
  if (keys) {
    forgetWaiter(*keys, waiter, keyID);
    // Removes a map left empty by this wait, so a failed wait leaves nothing behind.
    if (keys->size() == 0) erasePeer(uid);
  }
  if (closed_) throw ClosedException();
  const auto current = keys ? keys->find(keyID) : std::nullopt;
  // Comparing monitors catches an entry that was removed and made again under the same ID while
  // this caller was blocked.
  if (!current || current->monitor() != monitor->monitor() || !static_cast<bool>(*current)) {
    // Never agreed in time, or agreed and removed as exhausted meanwhile.
    if (woken == Woken::kTimeout) throw HandshakeTimeoutException();
    throw EphemeralSymKeyExpiredException();
  }
  EphemeralSymKey& key = *current;
  // Encryption uses are counted per key; decryption uses are counted per sender.
  const int usesLeft = forEncryption ? key.usesLeftForEncryption() : key.usesLeftForDecryption(uid);
  if (usesLeft <= 0) {
    dropSessionKey(*keys, uid, keyID);
    throw EphemeralSymKeyExpiredException();
  }
  return key;
}

EphemeralSymKey CryptoCache::getEphemeralSymKeyForEncryption(const std::string& uid) {
  MutexLock lock(mutex_);
  return *findForEncryption(uid);
}

EphemeralSymKey CryptoCache::getEphemeralSymKeyForDecryption(const std::string& uid,
                                                             const std::string& keyID) {
  MutexLock lock(mutex_);
  const std::shared_ptr<SessionKeys> keys = findPeerKeys(uid);
  if (!keys) throw NoSuchElementException(NO_KEY_FOR_PEER);
  const auto monitor = keys->find(keyID);
  if (!monitor || !static_cast<bool>(*monitor)) throw NoSuchElementException(NO_KEY_WITH_ID);
  EphemeralSymKey& key = monitor->get();
  // An exhausted key is dropped so later lookups stop finding it.
  if (key.usesLeftForDecryption(uid) > 0) return key;
  dropSessionKey(*keys, uid, keyID);
  throw EphemeralSymKeyExpiredException();
}

EphemeralSymKey CryptoCache::getEphemeralSymKeyForEncryption(const std::string& uid,
                                                             const std::string& keyID) {
  MutexLock lock(mutex_);
  const std::shared_ptr<SessionKeys> keys = findPeerKeys(uid);
  const auto monitor = keys ? keys->find(keyID) : std::nullopt;
  if (!monitor || !static_cast<bool>(*monitor)) throw EphemeralSymKeyExpiredException();
  EphemeralSymKey& key = *monitor;
  if (key.usesLeftForEncryption() > 0) return key;
  dropSessionKey(*keys, uid, keyID);
  throw EphemeralSymKeyExpiredException();
}

EphemeralSymKey CryptoCache::waitForEphemeralSymKeyForEncryption(const std::string& uid,
                                                                 const std::string& keyID,
                                                                 const Deadline& deadline) {
  return waitForSessionKey(uid, keyID, deadline, true);
}

EphemeralSymKey CryptoCache::waitForEphemeralSymKeyForDecryption(const std::string& uid,
                                                                 const std::string& keyID,
                                                                 const Deadline& deadline) {
  return waitForSessionKey(uid, keyID, deadline, false);
}

EphemeralSymKey CryptoCache::waitForEphemeralSymKeyForEncryption(const std::string& uid,
                                                                 const Deadline& deadline) {
  UniqueLock lock(mutex_);
  return *waitForEncryption(lock, uid, deadline);
}

CryptoCache::KeyUse CryptoCache::useEphemeralSymKeyForEncryption(const std::string& uid) {
  MutexLock lock(mutex_);
  EphemeralSymKey* key = findForEncryption(uid);
  // The use is taken under the lock, so two concurrent sends never take the same last use.
  return KeyUse{key->getKeyID(), util::SecretText(key->useKeyForEncryption())};
}

CryptoCache::KeyUse CryptoCache::waitToUseEphemeralSymKeyForEncryption(const std::string& uid,
                                                                       const Deadline& deadline) {
  UniqueLock lock(mutex_);
  EphemeralSymKey* key = waitForEncryption(lock, uid, deadline);
  // The returned key pointer is used while `lock` is still held.
  return KeyUse{key->getKeyID(), util::SecretText(key->useKeyForEncryption())};
}

void CryptoCache::useEphemeralSymKeyForDecryption(const std::string& sender,
                                                  const std::string& keyID,
                                                  const std::string& fingerprint) {
  bool confirmedNow = false;
  {
    MutexLock lock(mutex_);
    const std::shared_ptr<SessionKeys> keys = findPeerKeys(sender);
    const auto monitor = keys ? keys->find(keyID) : std::nullopt;
    if (!monitor || !static_cast<bool>(*monitor)) throw EphemeralSymKeyExpiredException();
    EphemeralSymKey& key = *monitor;
    KeyRecord& record = records_[sender][keyID];
    // The owner's own payloads (sent to itself) count one more use.
    const bool fromOwner = key.usesLeftForDecryption(sender) > key.usesLeftForEncryption();
    // An empty fingerprint skips both the replay and reflection checks and records nothing.
    if (!fingerprint.empty()) {
      if (record.opened.count(fingerprint) > 0) throw ReplayedPayloadException();
      if (!fromOwner && record.sealed.count(fingerprint) > 0) throw ReflectedPayloadException();
    }
    // The use is taken only after both checks pass, so a refused payload costs no use.
    const util::SecretText used(key.useKeyForDecryption(sender));
    if (!fingerprint.empty()) record.opened.insert(fingerprint);
    // Only the first decryption confirms the key, and only that one wakes the waiting senders.
    confirmedNow = !record.confirmed;
    record.confirmed = true;
  }
  // A send waiting for a key it may use wakes to this one.
  if (confirmedNow) keyStored_.notify_all();
}

void CryptoCache::rememberSealed(const std::string& uid, const std::string& keyID,
                                 const std::string& fingerprint) {
  MutexLock lock(mutex_);
  const std::shared_ptr<SessionKeys> keys = findPeerKeys(uid);
  const auto monitor = keys ? keys->find(keyID) : std::nullopt;
  // A key gone meanwhile opens nothing any more: nothing to remember.
  if (!monitor || !static_cast<bool>(*monitor)) return;
  // The fingerprint lets useEphemeralSymKeyForDecryption spot this payload coming back from the
  // peer.
  records_[uid][keyID].sealed.insert(fingerprint);
}

void CryptoCache::rememberLongTermSealed(const std::string& uid, const std::string& fingerprint) {
  longTermSealed_.insert(uid, fingerprint);
}

void CryptoCache::acceptLongTermOpened(const std::string& sender, const std::string& fingerprint) {
  // Reflection is checked first, so a reflected payload is never recorded as opened.
  if (longTermSealed_.contains(sender, fingerprint)) throw ReflectedPayloadException();
  // insert returns false for a fingerprint already opened from this sender, which marks a replay.
  if (!longTermOpened_.insert(sender, fingerprint)) throw ReplayedPayloadException();
}

}  // namespace orvex::cryptobox
