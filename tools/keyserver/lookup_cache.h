#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "orvex/values.h"
#include "store.h"

namespace orvex::keyserver {

// The answers to recent lookups, kept so that a key server can go on
// answering them while its database is briefly out of reach. Only a
// fallback: while the store answers, the store is asked, so a revocation
// made on another node is seen at once. Bounded in both ways: at most
// `capacity` UIDs (the least recently stored goes first) and no answer older
// than `maxAge` is given. Not thread-safe (the I/O thread's).
class LookupCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t DEFAULT_CAPACITY = 4096;
  static constexpr std::chrono::seconds DEFAULT_MAX_AGE{300};

  explicit LookupCache(std::size_t capacity = DEFAULT_CAPACITY,
                       Clock::duration maxAge = DEFAULT_MAX_AGE);

  // Remembers what the store answered for `uid` at `now`, with the log
  // members of that answer (its proof and checkpoint): clients that check the
  // log need them as much as the certificate.
  void put(const std::string& uid, const UserRecord& record, Clock::time_point now = Clock::now(),
           const Values& proof = Values());
  // The answer remembered for `uid`, unless older than the maximum age; its
  // log members go to `proof` when given.
  std::optional<UserRecord> get(const std::string& uid, Clock::time_point now = Clock::now(),
                                Values* proof = nullptr);
  // Forgets `uid` (revoked, or no longer registered).
  void erase(const std::string& uid);
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string uid;
    UserRecord record;
    Clock::time_point stored;
    Values proof;
  };
  // Most recently stored first.
  std::list<Entry> entries_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::size_t capacity_;
  Clock::duration maxAge_;
};

}  // namespace orvex::keyserver
