#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "orvex/thread_annotations.h"

namespace orvex::cryptobox {

// Items seen per peer (key IDs of answered handshakes, nonces of opened or
// sent payloads), remembered for a bounded time and in bounded number: at
// most `perPeer` items of one peer and `total` items of all peers; beyond
// either bound the oldest go first, and items older than `maxAge` are
// forgotten. So one peer that floods pushes out only its own items until the
// total bound, and memory stays bounded whatever peers send. An item
// forgotten is accepted again: the window narrows replay, it cannot rule it
// out.
//
// Threads: every operation may run on any thread (one lock).
class PeerWindow {
 public:
  using Clock = std::chrono::steady_clock;

  PeerWindow(std::size_t perPeer, std::size_t total, std::chrono::seconds maxAge);
  PeerWindow(const PeerWindow&) = delete;
  PeerWindow& operator=(const PeerWindow&) = delete;

  // Remembers `item` for `peer`; false (and nothing changes) when it is
  // remembered already.
  bool insert(const std::string& peer, const std::string& item,
              Clock::time_point now = Clock::now());
  bool contains(const std::string& peer, const std::string& item,
                Clock::time_point now = Clock::now());
  // Forgets what has aged.
  void evictAged(Clock::time_point now = Clock::now());

  std::size_t size() const;
  std::size_t size(const std::string& peer) const;

 private:
  struct Entry {
    Clock::time_point seen;
    std::string peer;
    std::string item;
  };
  using Order = std::list<Entry>;

  void evictAgedLocked(Clock::time_point now) KOVA_REQUIRES(mutex_);
  void erase(Order::iterator entry) KOVA_REQUIRES(mutex_);

  const std::size_t perPeer_;
  const std::size_t total_;
  const Clock::duration maxAge_;
  mutable Mutex mutex_;
  Order order_ KOVA_GUARDED_BY(mutex_);  // oldest first
  std::map<std::pair<std::string, std::string>, Order::iterator> index_ KOVA_GUARDED_BY(mutex_);
  std::map<std::string, std::deque<Order::iterator>> byPeer_
      KOVA_GUARDED_BY(mutex_);  // oldest first
};

}  // namespace orvex::cryptobox
