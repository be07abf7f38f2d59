/*
 * Keeps recent lookup answers in a list ordered by when they were stored, with a hash map from UID
 * to list position for lookups. put removes any earlier answer for the UID, puts the new one in
 * front and trims the back to capacity. get drops an answer it finds too old. A read does not move
 * an answer forward, so eviction follows storing order.
 */
#include "lookup_cache.h"

namespace orvex::keyserver {

LookupCache::LookupCache(std::size_t capacity, Clock::duration maxAge)
    : capacity_(capacity), maxAge_(maxAge) {}

void LookupCache::put(const std::string& uid, const UserRecord& record, Clock::time_point now,
                      const Values& proof) {
  if (capacity_ == 0) return;
  // Removing first keeps at most one entry per UID, and leaves the index pointing at the new one.
  erase(uid);
  entries_.push_front(Entry{uid, record, now, proof});
  index_.emplace(uid, entries_.begin());
  // With capacity 2, storing a, b and then c evicts a, the oldest stored.
  if (entries_.size() > capacity_) {
    index_.erase(entries_.back().uid);
    entries_.pop_back();
  }
}

std::optional<UserRecord> LookupCache::get(const std::string& uid, Clock::time_point now,
                                           Values* proof) {
  const auto found = index_.find(uid);
  if (found == index_.end()) return std::nullopt;
  // Only an age strictly above maxAge is refused, so an answer exactly maxAge old is still given.
  if (now - found->second->stored > maxAge_) {
    entries_.erase(found->second);
    index_.erase(found);
    return std::nullopt;
  }
  if (proof != nullptr) *proof = found->second->proof;
  return found->second->record;
}

void LookupCache::erase(const std::string& uid) {
  const auto found = index_.find(uid);
  if (found == index_.end()) return;
  entries_.erase(found->second);
  index_.erase(found);
}

}  // namespace orvex::keyserver
