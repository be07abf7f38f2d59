#include "cryptobox/crypto_cache.h"

#include <optional>

#include "orvex/zizirazur.h"

namespace orvex::cryptobox {
namespace {

using HandshakeTimeoutException = Zizirazur::HandshakeTimeoutException;

const std::string NO_KEY_FOR_PEER = "No EphemeralSymKey found.";
const std::string NO_KEYS_FOR_PEER = "No EphemeralSymKeys found.";
const std::string NO_VALID_KEY = "No valid EphemeralSymKeys found.";
const std::string NO_KEY_WITH_ID = "No EphemeralSymKey with keyID found";
const std::string NO_SUCH_ELEMENT = "No such element.";

// Waiter counts of all maps share one name space.
std::string certificateWaiter(const std::string& uid) { return "c\n" + uid; }
std::string longTermKeyWaiter(const std::string& uid) { return "l\n" + uid; }
std::string sessionKeyWaiter(const std::string& uid, const std::string& keyID) {
  return "s\n" + uid + "\n" + keyID;
}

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
    return Woken::kValue;
  } catch (const Exception&) {
    // The map's time-out and interruption have no common base but
    // Exception; the deadline tells them apart.
    return deadline.passed() ? Woken::kTimeout : Woken::kInterrupted;
  }
}

}  // namespace

CryptoCache::CryptoCache(long ttl)
    : ttl_(ttl), longTermKeys_(ttl), certificates_(ttl), keyPairs_(ttl) {}

CryptoCache::~CryptoCache() = default;

void CryptoCache::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    for (const auto& entry : sessionKeys_) entry.second->interruptAll();
    longTermKeys_.interruptAll();
    certificates_.interruptAll();
    keyPairs_.interruptAll();
  }
  keyStored_.notify_all();
}

// ---------------------------------------------------------------- waits

template <typename V>
V CryptoCache::waitFor(CacheMap<std::string, V>& map, const std::string& waiterKey,
                       const std::string& key, const Deadline& deadline) {
  std::optional<typename CacheMap<std::string, V>::MonitorRef> monitor;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) throw ClosedException();
    monitor.emplace(map[key]);
    ++waiters_[waiterKey];
  }
  block(*monitor, deadline);
  std::lock_guard<std::mutex> lock(mutex_);
  forgetWaiter(map, waiterKey, key);
  if (closed_) throw ClosedException();
  // Values change only under mutex_, so the copy is consistent.
  if (static_cast<bool>(*monitor)) return static_cast<V&>(*monitor);
  throw HandshakeTimeoutException();
}

template <typename V>
void CryptoCache::forgetWaiter(CacheMap<std::string, V>& map, const std::string& waiterKey,
                               const std::string& key) {
  const auto count = waiters_.find(waiterKey);
  if (count != waiters_.end()) {
    if (--count->second > 0) return;
    waiters_.erase(count);
  }
  const auto monitor = map.find(key);
  if (monitor && !static_cast<bool>(*monitor)) map.remove(key);
}

// ---------------------------------------------------------------- certificates and long-term keys

void CryptoCache::putCertificate(const std::string& uid, const Certificate& certificate) {
  std::lock_guard<std::mutex> lock(mutex_);
  certificates_[uid] = certificate;
}

bool CryptoCache::hasCertificate(const std::string& uid) {
  const auto monitor = certificates_.find(uid);
  return monitor && static_cast<bool>(*monitor);
}

Certificate CryptoCache::getCertificate(const std::string& uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto monitor = certificates_.find(uid);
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
    monitor->get();
    return true;
  } catch (const Exception&) {
    return false;  // aged
  }
}

void CryptoCache::putPublicLongtermEncryptionKey(const std::string& uid, const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  longTermKeys_[uid] = key;
}

bool CryptoCache::hasPublicLongtermEncryptionKey(const std::string& uid) {
  const auto monitor = longTermKeys_.find(uid);
  return monitor && static_cast<bool>(*monitor);
}

std::string CryptoCache::getPublicLongtermEncryptionKey(const std::string& uid) {
  std::lock_guard<std::mutex> lock(mutex_);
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
  if (hasPublicLongtermEncryptionKey(uid)) return getPublicLongtermEncryptionKey(uid);
  return waitForPublicLongtermEncryptionKey(uid, deadline);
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
  std::lock_guard<std::mutex> lock(mutex_);
  keyPairs_[keyID] = pair;
}

bool CryptoCache::hasEphemeralKeyPair(const std::string& keyID) {
  const auto monitor = keyPairs_.find(keyID);
  return monitor && static_cast<bool>(*monitor);
}

EphemeralKeyPair CryptoCache::getEphemeralKeyPair(const std::string& keyID) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto monitor = keyPairs_.find(keyID);
  if (!monitor || !static_cast<bool>(*monitor)) throw NoSuchElementException(NO_SUCH_ELEMENT);
  return monitor->get();
}

void CryptoCache::removeEphemeralKeyPair(const std::string& keyID) {
  std::lock_guard<std::mutex> lock(mutex_);
  keyPairs_.remove(keyID);
}

// ---------------------------------------------------------------- session keys

std::shared_ptr<CryptoCache::SessionKeys> CryptoCache::peerKeys(const std::string& uid) {
  std::shared_ptr<SessionKeys>& keys = sessionKeys_[uid];
  if (!keys) {
    keys = std::make_shared<SessionKeys>(ttl_);
    if (closed_) keys->interruptAll();
  }
  return keys;
}

std::shared_ptr<CryptoCache::SessionKeys> CryptoCache::findPeerKeys(const std::string& uid) const {
  const auto it = sessionKeys_.find(uid);
  return it == sessionKeys_.end() ? nullptr : it->second;
}

bool CryptoCache::isSessionKeyID(const std::string& uid, const std::string& keyID) const {
  const std::shared_ptr<SessionKeys> keys = findPeerKeys(uid);
  return keys && keys->find(keyID).has_value();
}

void CryptoCache::removeSessionKey(const std::string& uid, const std::string& keyID) {
  if (const std::shared_ptr<SessionKeys> keys = findPeerKeys(uid)) keys->remove(keyID);
}

void CryptoCache::putEphemeralSymKey(const std::string& uid, const EphemeralSymKey& key) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    (*peerKeys(uid))[key.getKeyID()] = key;
  }
  keyStored_.notify_all();
}

bool CryptoCache::putEphemeralSymKeyIfAbsent(const std::string& uid, const EphemeralSymKey& key) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto monitor = (*peerKeys(uid))[key.getKeyID()];
    if (static_cast<bool>(monitor)) return false;
    monitor = key;
  }
  keyStored_.notify_all();
  return true;
}

bool CryptoCache::hasEphemeralSymKey(const std::string& uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::shared_ptr<SessionKeys> keys = findPeerKeys(uid);
  return keys && keys->size() > 0;
}

bool CryptoCache::hasEphemeralSymKey(const std::string& uid, const std::string& keyID) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::shared_ptr<SessionKeys> keys = findPeerKeys(uid);
  if (!keys) return false;
  const auto monitor = keys->find(keyID);
  return monitor && static_cast<bool>(*monitor);
}

EphemeralSymKey* CryptoCache::findForEncryption(const std::string& uid) {
  const std::shared_ptr<SessionKeys> keys = findPeerKeys(uid);
  if (!keys) throw NoSuchElementException(NO_KEY_FOR_PEER);
  bool stored = false;
  for (const std::string& keyID : keys->keys()) {
    const auto monitor = keys->find(keyID);
    // An entry without a value is a wait for a key still being agreed.
    if (!monitor || !static_cast<bool>(*monitor)) continue;
    stored = true;
    try {
      EphemeralSymKey& key = monitor->get();
      if (key.usesLeftForEncryption() > 0) return &key;
    } catch (const SessionKeys::TimeoutException&) {
      // An aged key no longer serves for encryption; a younger one may.
    }
  }
  throw NoSuchElementException(stored ? NO_VALID_KEY : NO_KEYS_FOR_PEER);
}

EphemeralSymKey* CryptoCache::scanForEncryption(SessionKeys& keys) {
  for (const std::string& keyID : keys.keys()) {
    const auto monitor = keys.find(keyID);
    if (!monitor || !static_cast<bool>(*monitor)) continue;
    try {
      EphemeralSymKey& key = monitor->get();
      if (key.usesLeftForEncryption() > 0) return &key;
      keys.remove(keyID);  // exhausted: of no further use
    } catch (const SessionKeys::TimeoutException&) {
    }
  }
  return nullptr;
}

EphemeralSymKey* CryptoCache::waitForEncryption(std::unique_lock<std::mutex>& lock,
                                                const std::string& uid, const Deadline& deadline) {
  for (;;) {
    if (closed_) throw ClosedException();
    const std::shared_ptr<SessionKeys> keys = peerKeys(uid);
    if (EphemeralSymKey* key = scanForEncryption(*keys)) return key;
    // Woken by every key stored for any peer, and by close().
    if (deadline.unlimited()) {
      keyStored_.wait(lock);
    } else if (keyStored_.wait_until(lock, deadline.at()) == std::cv_status::timeout) {
      if (closed_) throw ClosedException();
      if (EphemeralSymKey* key = scanForEncryption(*keys)) return key;
      if (keys->size() == 0 && findPeerKeys(uid) == keys) sessionKeys_.erase(uid);
      throw HandshakeTimeoutException();
    }
  }
}

EphemeralSymKey CryptoCache::waitForSessionKey(const std::string& uid, const std::string& keyID,
                                               const Deadline& deadline, bool forEncryption) {
  const std::string waiter = sessionKeyWaiter(uid, keyID);
  std::optional<SessionKeys::MonitorRef> monitor;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) throw ClosedException();
    monitor.emplace((*peerKeys(uid))[keyID]);
    ++waiters_[waiter];
  }
  const Woken woken = block(*monitor, deadline);

  std::lock_guard<std::mutex> lock(mutex_);
  const std::shared_ptr<SessionKeys> keys = findPeerKeys(uid);
  if (keys) {
    forgetWaiter(*keys, waiter, keyID);
    if (keys->size() == 0) sessionKeys_.erase(uid);
  }
  if (closed_) throw ClosedException();
  const auto current = keys ? keys->find(keyID) : std::nullopt;
  if (!current || current->monitor() != monitor->monitor() || !static_cast<bool>(*current)) {
    // Never agreed in time, or agreed and removed as exhausted meanwhile.
    if (woken == Woken::kTimeout) throw HandshakeTimeoutException();
    throw EphemeralSymKeyExpiredException();
  }
  EphemeralSymKey& key = *current;
  const int usesLeft = forEncryption ? key.usesLeftForEncryption() : key.usesLeftForDecryption(uid);
  if (usesLeft <= 0) {
    keys->remove(keyID);
    throw EphemeralSymKeyExpiredException();
  }
  return key;
}

EphemeralSymKey CryptoCache::getEphemeralSymKeyForEncryption(const std::string& uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  return *findForEncryption(uid);
}

EphemeralSymKey CryptoCache::getEphemeralSymKeyForDecryption(const std::string& uid,
                                                             const std::string& keyID) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::shared_ptr<SessionKeys> keys = findPeerKeys(uid);
  if (!keys) throw NoSuchElementException(NO_KEY_FOR_PEER);
  const auto monitor = keys->find(keyID);
  if (!monitor || !static_cast<bool>(*monitor)) throw NoSuchElementException(NO_KEY_WITH_ID);
  EphemeralSymKey& key = monitor->get();
  if (key.usesLeftForDecryption(uid) > 0) return key;
  keys->remove(keyID);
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
  std::unique_lock<std::mutex> lock(mutex_);
  return *waitForEncryption(lock, uid, deadline);
}

CryptoCache::KeyUse CryptoCache::useEphemeralSymKeyForEncryption(const std::string& uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  EphemeralSymKey* key = findForEncryption(uid);
  return KeyUse{key->getKeyID(), SecretText(key->useKeyForEncryption())};
}

CryptoCache::KeyUse CryptoCache::waitToUseEphemeralSymKeyForEncryption(const std::string& uid,
                                                                       const Deadline& deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  EphemeralSymKey* key = waitForEncryption(lock, uid, deadline);
  return KeyUse{key->getKeyID(), SecretText(key->useKeyForEncryption())};
}

void CryptoCache::useEphemeralSymKeyForDecryption(const std::string& sender,
                                                  const std::string& keyID) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::shared_ptr<SessionKeys> keys = findPeerKeys(sender);
  const auto monitor = keys ? keys->find(keyID) : std::nullopt;
  if (!monitor || !static_cast<bool>(*monitor)) throw EphemeralSymKeyExpiredException();
  EphemeralSymKey& key = *monitor;
  const SecretText used(key.useKeyForDecryption(sender));
}

}  // namespace orvex::cryptobox
