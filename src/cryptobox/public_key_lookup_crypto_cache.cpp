#include "cryptobox/public_key_lookup_crypto_cache.h"

#include <exception>

#include "cryptobox/log_text.h"
#include "orvex/log.h"
#include "outbox/util.h"

namespace orvex::cryptobox {
namespace {

// Failed lookups remembered at most; older ones are forgotten first.
constexpr std::size_t MAX_FAILED_REMEMBERED = 4096;

}  // namespace

PublicKeyLookupCryptoCache::PublicKeyLookupCryptoCache(long ttl, PublicKeyLookup lookup,
                                                       std::chrono::milliseconds retryPause)
    : CryptoCache(ttl), lookup_(std::move(lookup)), retryPause_(retryPause) {}

void PublicKeyLookupCryptoCache::getKeyAndCertFromPublicKeyLookup(const std::string& uid) {
  const PublicKeyLookupResponse response = lookup_.fetch(uid);
  putCertificate(uid, response.getCertificate());
  putPublicLongtermEncryptionKey(uid, response.getKey());
}

bool PublicKeyLookupCryptoCache::lookUp(const std::string& uid) {
  // Identities at the key server are UIDs; anything else (a peer's "from"
  // with control characters, a tag) is not asked for and not logged raw.
  if (!outbox::Util::isUID(uid)) {
    Log::log(LOG_LEVEL_WARN, LOG_CONTEXT_COMMUNICATION,
             "Key server lookup of " + printable(uid) + " refused: not a UID.");
    return false;
  }
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(failedMutex_);
    const auto failed = failed_.find(uid);
    if (failed != failed_.end()) {
      if (now - failed->second.when < retryPause_) return false;
      failed_.erase(failed);
    }
  }
  // One lookup per UID at a time: threads that need the same peer meanwhile
  // wait for its outcome instead of asking the key server again.
  std::shared_ptr<InFlight> flight;
  {
    std::lock_guard<std::mutex> lock(failedMutex_);
    auto& slot = inFlight_[uid];
    if (slot) {
      flight = slot;
    } else {
      slot = std::make_shared<InFlight>();
    }
  }
  if (flight) {
    std::unique_lock<std::mutex> lock(flight->mutex);
    flight->done.wait(lock, [&] { return flight->finished; });
    return flight->found;
  }
  const bool found = fetch(uid, now);
  {
    std::lock_guard<std::mutex> lock(failedMutex_);
    flight = inFlight_[uid];
    inFlight_.erase(uid);
  }
  {
    std::lock_guard<std::mutex> lock(flight->mutex);
    flight->finished = true;
    flight->found = found;
  }
  flight->done.notify_all();
  return found;
}

bool PublicKeyLookupCryptoCache::fetch(const std::string& uid,
                                       std::chrono::steady_clock::time_point now) {
  std::exception_ptr cause;
  try {
    getKeyAndCertFromPublicKeyLookup(uid);
    return true;
  } catch (const std::exception& e) {
    Log::log(LOG_LEVEL_WARN, LOG_CONTEXT_COMMUNICATION,
             "Key server lookup of " + uid + " failed. (" + printableError(e) + ")");
    cause = std::current_exception();
  }
  std::lock_guard<std::mutex> lock(failedMutex_);
  if (failed_.size() >= MAX_FAILED_REMEMBERED) {
    for (auto it = failed_.begin(); it != failed_.end();) {
      it = now - it->second.when >= retryPause_ ? failed_.erase(it) : std::next(it);
    }
    if (failed_.size() >= MAX_FAILED_REMEMBERED) failed_.erase(failed_.begin());
  }
  failed_[uid] = Failure{now, cause};
  return false;
}

void PublicKeyLookupCryptoCache::throwUnavailable(const std::string& uid) {
  std::exception_ptr cause;
  {
    std::lock_guard<std::mutex> lock(failedMutex_);
    const auto failed = failed_.find(uid);
    if (failed != failed_.end()) cause = failed->second.cause;
  }
  if (!outbox::Util::isUID(uid)) {
    throw NoSuchElementException("No certificate for " + printable(uid) +
                                 ": it is not a UID, so the key server is not asked.");
  }
  const std::string unavailable =
      "The certificate of " + uid + " could not be obtained from the key server.";
  if (!cause) throw NoSuchElementException(unavailable);
  try {
    std::rethrow_exception(cause);
  } catch (const KeyServerUnreachableException&) {
    throw;
  } catch (const UnknownUserException&) {
    throw;
  } catch (const std::exception& e) {
    throw NoSuchElementException(unavailable + " (" + e.what() + ")");
  }
}

bool PublicKeyLookupCryptoCache::hasCertificate(const std::string& uid) {
  return hasFreshCertificate(uid) || lookUp(uid);
}

Certificate PublicKeyLookupCryptoCache::getCertificate(const std::string& uid) {
  if (hasCertificate(uid)) {
    try {
      return CryptoCache::getCertificate(uid);
    } catch (const Exception&) {
      // Aged again between the lookup and here: not available now.
    }
  }
  throwUnavailable(uid);
}

bool PublicKeyLookupCryptoCache::hasPublicLongtermEncryptionKey(const std::string& uid) {
  return hasFreshPublicLongtermEncryptionKey(uid) || lookUp(uid);
}

std::string PublicKeyLookupCryptoCache::getPublicLongtermEncryptionKey(const std::string& uid) {
  if (hasPublicLongtermEncryptionKey(uid)) {
    try {
      return CryptoCache::getPublicLongtermEncryptionKey(uid);
    } catch (const Exception&) {
    }
  }
  throwUnavailable(uid);
}

std::string PublicKeyLookupCryptoCache::publicLongtermEncryptionKeyFor(const std::string& uid,
                                                                       const Deadline&) {
  return getPublicLongtermEncryptionKey(uid);
}

}  // namespace orvex::cryptobox
