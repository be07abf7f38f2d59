#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

#include "address.h"

namespace orvex::relay {

// The repeat keys a store kept lately, in memory, so that telling a fresh
// acknowledged put from a resent one costs a hash lookup instead of a probe
// of an index on disk (and the store need not keep such an index). Each key
// is held by a 64-bit hash of (address, key) with the ticket and the time of
// its record; the record itself, which holds the key, stays the authority:
// a hash that matches is confirmed against the stored record (`isKey`), so
// a collision never passes one put off as another.
//
// Keys leave after REPEAT_WINDOW_MS (by the times given to add() and
// find()), or, oldest first, once more than `capacity` are held: the
// memory it takes is bounded whatever the load (about 64 bytes a key).
// Not thread-safe: the store's thread only.
class RepeatWindow {
 public:
  static constexpr std::size_t DEFAULT_CAPACITY = 1U << 20;

  explicit RepeatWindow(std::size_t capacity = DEFAULT_CAPACITY);

  // The hash a key is held by; seeded per process, so that which keys share
  // a hash cannot be known from outside.
  std::uint64_t hashOf(const Address& address, const std::string& key) const;
  // The ticket of a record kept under `hash` at or after `sinceMs` for
  // which `isKey(ticket)` confirms the key.
  std::int64_t find(std::uint64_t hash, std::int64_t sinceMs,
                    const std::function<bool(std::int64_t)>& isKey) const;
  // Holds a key kept at `createdMs` with its record's ticket; drops what
  // is older than the window before `createdMs`, and the oldest beyond the
  // capacity.
  void add(std::uint64_t hash, std::int64_t ticket, std::int64_t createdMs);
  // Takes back the last `count` keys added (those of a transaction that
  // did not commit).
  void dropNewest(std::size_t count);
  std::size_t size() const { return order_.size(); }

 private:
  struct Kept {
    std::int64_t ticket;
    std::int64_t createdMs;
  };
  struct Entry {
    std::uint64_t hash;
    Kept kept;
  };
  void dropOldest();
  void erase(const Entry& entry);

  const std::size_t capacity_;
  const std::string seed_;
  std::deque<Entry> order_;  // in the order added, which is the order kept
  std::unordered_multimap<std::uint64_t, Kept> byHash_;
};

}  // namespace orvex::relay
