/*
 * Fetches a peer's certificate and long-term key from the key server when the cache lacks fresh
 * ones. Synchronous checks block in lookUp, which registers a waiter through afterLookUp.
 * afterLookUp submits at most one lookup per UID to the worker group, and finish hands that
 * lookup's outcome to every waiter of the UID. fetch records failures in failed_, under the same
 * failedMutex_ that guards inFlight_. A UID that failed within retryPause is answered false at
 * once, and throwUnavailable rethrows its stored cause.
 */
#include "cryptobox/public_key_lookup_crypto_cache.h"

#include <condition_variable>
#include <exception>

#include "core/log_text.h"
#include "orvex/log.h"
#include "orvex/thread_annotations.h"
#include "outbox/util.h"

namespace orvex::cryptobox {
namespace {

// Failed lookups remembered at most; older ones are forgotten first.
constexpr std::size_t MAX_FAILED_REMEMBERED = 4096;

}  // namespace

PublicKeyLookupCryptoCache::PublicKeyLookupCryptoCache(long ttl, PublicKeyLookup lookup,
                                                       std::chrono::milliseconds retryPause)
    : CryptoCache(ttl),
      lookup_(std::move(lookup)),
      retryPause_(retryPause),
      lookups_(MAX_LOOKUPS, MAX_LOOKUPS_QUEUED, 1) {}

void PublicKeyLookupCryptoCache::getKeyAndCertFromPublicKeyLookup(const std::string& uid) {
  const PublicKeyLookupResponse response = lookup_.fetch(uid);
  // The fetch happens before anything is cached, so a throw from it caches neither entry.
  putCertificate(uid, response.getCertificate());
  putPublicLongtermEncryptionKey(uid, response.getKey());
}

bool PublicKeyLookupCryptoCache::lookUp(const std::string& uid) {
  struct Outcome {
    Mutex mutex;
    std::condition_variable done;
    bool finished KOVA_GUARDED_BY(mutex) = false;
    bool found KOVA_GUARDED_BY(mutex) = false;
  };
  // Held by a shared pointer so the callback, whether it runs on the calling thread or a lookup
  // thread, keeps the state alive in any order of events.
  auto outcome = std::make_shared<Outcome>();
  afterLookUp(uid, [outcome](bool found) {
    MutexLock lock(outcome->mutex);
    outcome->finished = true;
    outcome->found = found;
    outcome->done.notify_all();
  });
  UniqueLock lock(outcome->mutex);
  // The predicate covers spurious wakeups and a callback that already ran before the wait began,
  // as it does for a non-UID or a recent failure.
  outcome->done.wait(lock, [&]() KOVA_REQUIRES(outcome->mutex) { return outcome->finished; });
  return outcome->found;
}

void PublicKeyLookupCryptoCache::afterLookUp(const std::string& uid,
                                             std::function<void(bool)> then) {
  // Identities at the key server are UIDs; anything else (a peer's "from"
  // with control characters, a tag) is not asked for and not logged raw.
  if (!outbox::Util::isUID(uid)) {
    Log::log(LOG_LEVEL_WARN, LOG_CONTEXT_COMMUNICATION,
             "Key server lookup of " + util::printable(uid) + " refused: not a UID.");
    then(false);
    return;
  }
  bool recentlyFailed = false;
  bool first = false;
  {
    MutexLock lock(failedMutex_);
    const auto failed = failed_.find(uid);
    if (failed != failed_.end()) {
      // Example: with the default 5000 ms pause, a failure 3 s ago answers false without asking;
      // one 6 s ago is erased and the UID is looked up again.
      if (std::chrono::steady_clock::now() - failed->second.when < retryPause_) {
        recentlyFailed = true;
      } else {
        failed_.erase(failed);
      }
    }
    if (!recentlyFailed) {
      // One lookup per UID at a time: whoever needs the same peer meanwhile
      // waits for its outcome instead of asking the key server again.
      auto [waiting, fresh] = inFlight_.try_emplace(uid);
      waiting->second.push_back(std::move(then));
      // Only the caller that created the entry submits the lookup; later callers only add their
      // callback.
      first = fresh;
    }
  }
  if (recentlyFailed) {
    // Not run under failedMutex_, so the callback may itself call into this cache.
    then(false);
    return;
  }
  if (!first) return;
  const WorkerGroup::Submitted submitted = lookups_.submit(
      [this, uid] { finish(uid, fetch(uid, std::chrono::steady_clock::now())); },
      [this, uid] { finish(uid, false); });
  // A refused submission answers every waiter registered above with false at once.
  if (submitted == WorkerGroup::Submitted::kClosed || submitted == WorkerGroup::Submitted::kFull) {
    finish(uid, false);
  }
}

void PublicKeyLookupCryptoCache::finish(const std::string& uid, bool found) {
  Waiters waiters;
  {
    MutexLock lock(failedMutex_);
    const auto flight = inFlight_.find(uid);
    if (flight == inFlight_.end()) return;
    waiters = std::move(flight->second);
    inFlight_.erase(flight);
  }
  // Waiters run outside the lock; a waiter that throws is logged, and the rest still run.
  for (const auto& waiter : waiters) {
    try {
      waiter(found);
    } catch (const std::exception& e) {
      Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_LOCAL,
               std::string("A wait for a key server lookup failed. (") + e.what() + ")");
    }
  }
}

void PublicKeyLookupCryptoCache::whenLongTermKeyLookedUp(const std::string& uid,
                                                         std::function<void()> then) {
  if (hasFreshPublicLongtermEncryptionKey(uid)) {
    then();
    return;
  }
  // then runs whether or not the lookup found the key.
  afterLookUp(uid, [then = std::move(then)](bool) { then(); });
}

void PublicKeyLookupCryptoCache::close() {
  CryptoCache::close();
  lookups_.close();
}

bool PublicKeyLookupCryptoCache::fetch(const std::string& uid,
                                       std::chrono::steady_clock::time_point now) {
  std::exception_ptr cause;
  try {
    getKeyAndCertFromPublicKeyLookup(uid);
    return true;
  } catch (const std::exception& e) {
    Log::log(LOG_LEVEL_WARN, LOG_CONTEXT_COMMUNICATION,
             "Key server lookup of " + uid + " failed. (" + util::printableError(e) + ")");
    cause = std::current_exception();
  }
  MutexLock lock(failedMutex_);
  // When full, failures older than the pause are dropped first. If it is still full, the entry
  // first in map order goes, so the new entry never pushes the map above MAX_FAILED_REMEMBERED.
  if (failed_.size() >= MAX_FAILED_REMEMBERED) {
    for (auto it = failed_.begin(); it != failed_.end();) {
      it = now - it->second.when >= retryPause_ ? failed_.erase(it) : std::next(it);
    }
    if (failed_.size() >= MAX_FAILED_REMEMBERED) failed_.erase(failed_.begin());
  }
  // The cause is kept so that throwUnavailable can rethrow it while the pause lasts.
  failed_[uid] = Failure{now, cause};
  return false;
}

void PublicKeyLookupCryptoCache::throwUnavailable(const std::string& uid) {
  std::exception_ptr cause;
  {
    MutexLock lock(failedMutex_);
    const auto failed = failed_.find(uid);
    if (failed != failed_.end()) cause = failed->second.cause;
  }
  if (!outbox::Util::isUID(uid)) {
    throw NoSuchElementException("No certificate for " + util::printable(uid) +
                                 ": it is not a UID, so the key server is not asked.");
  }
  const std::string unavailable =
      "The certificate of " + uid + " could not be obtained from the key server.";
  if (!cause) throw NoSuchElementException(unavailable);
  // The two exception types that callers tell apart pass through unchanged; any other cause is
  // wrapped in the UID's message.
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
  // A fresh cached certificate spares the key server; otherwise this blocks until the UID's lookup
  // ends.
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
  // Reached when the lookup failed or the entry aged in between; throws the stored cause or a
  // plain NoSuchElementException.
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
