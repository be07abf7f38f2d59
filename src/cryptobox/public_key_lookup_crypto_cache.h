#pragma once

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "cryptobox/crypto_cache.h"
#include "cryptobox/worker_group.h"
#include "orvex/thread_annotations.h"
#include "pki/public_key_lookup.h"

namespace orvex::cryptobox {

// The crypto cache that asks the key server for a peer's certificate and
// long-term key when it lacks them (or holds only aged ones). One lookup
// fills both entries of the UID; the server's answer is checked by
// PublicKeyLookup::fetch (chain to the trust store, certificate issued to the
// UID, key signed by it) before it is cached.
//
// Any failure of a lookup (transport, time limit, refusal, an answer that
// fails its checks) means "not available": has*() give false and get*()
// throw the cause: KeyServerUnreachableException when the server cannot be
// reached, UnknownUserException when it knows no such user, otherwise
// NoSuchElementException "The certificate of <uid> could not be obtained
// from the key server. (<cause>)". A UID whose lookup failed is not looked
// up again for `retryPause` (its failure is thrown again meanwhile), so a
// peer that cannot be found costs one request per pause, not one per
// message.
//
// Lookups run on at most MAX_LOOKUPS threads of the cache's own, one HTTPS
// exchange (one socket) each; further UIDs queue. One lookup is in flight
// per UID: whoever needs the same UID meanwhile waits for its outcome
// instead of asking again. A synchronous caller (has*, get*) blocks until
// its UID's lookup ends; whenLongTermKeyLookedUp holds no thread while it
// waits. So while the key server does not answer, any number of waiting
// sends cost MAX_LOOKUPS threads and sockets, not one each.
class PublicKeyLookupCryptoCache : public CryptoCache {
 public:
  static constexpr std::chrono::milliseconds DEFAULT_RETRY_PAUSE{5000};
  static constexpr std::size_t MAX_LOOKUPS = 4;
  static constexpr std::size_t MAX_LOOKUPS_QUEUED = 65536;

  PublicKeyLookupCryptoCache(long ttl, PublicKeyLookup lookup,
                             std::chrono::milliseconds retryPause = DEFAULT_RETRY_PAUSE);

  bool hasCertificate(const std::string& uid) override;
  Certificate getCertificate(const std::string& uid) override;
  bool hasPublicLongtermEncryptionKey(const std::string& uid) override;
  std::string getPublicLongtermEncryptionKey(const std::string& uid) override;
  // The key, looked up when missing; never waits for one that the server
  // could not give.
  std::string publicLongtermEncryptionKeyFor(const std::string& uid,
                                             const Deadline& deadline) override;
  void whenLongTermKeyLookedUp(const std::string& uid, std::function<void()> then) override;
  // Also ends the lookups: queued ones fail, running ones are waited for.
  void close() override;

  // Looks `uid` up and caches its certificate and key. Throws what the
  // lookup throws.
  void getKeyAndCertFromPublicKeyLookup(const std::string& uid);

 private:
  // Looks `uid` up unless a lookup failed less than retryPause ago; false
  // when no answer could be had.
  bool lookUp(const std::string& uid);
  // The same without holding the calling thread: `then` gets whether `uid`
  // was found, at once when nothing is to be asked, else on a lookup thread.
  void afterLookUp(const std::string& uid, std::function<void(bool)> then);
  // Ends the lookup of `uid`: runs whoever waits for it.
  void finish(const std::string& uid, bool found);
  // Asks the key server; on failure remembers why. Whether it found `uid`.
  bool fetch(const std::string& uid, std::chrono::steady_clock::time_point now);
  // Throws why `uid` is not available (its last failed lookup).
  [[noreturn]] void throwUnavailable(const std::string& uid);

  struct Failure {
    std::chrono::steady_clock::time_point when;
    std::exception_ptr cause;
  };

  PublicKeyLookup lookup_;
  const std::chrono::milliseconds retryPause_;
  Mutex failedMutex_;
  std::map<std::string, Failure> failed_ KOVA_GUARDED_BY(failedMutex_);

  // Lookups queued or under way, with whoever waits for their outcome.
  using Waiters = std::vector<std::function<void(bool found)>>;
  std::map<std::string, Waiters> inFlight_ KOVA_GUARDED_BY(failedMutex_);
  WorkerGroup lookups_;                      // last: its threads end before the rest goes
};

}  // namespace orvex::cryptobox
