#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>

#include "core/secret.h"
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
// Memory: a full window holds tens of thousands of entries per Kit, so an
// entry is kept small. Each peer's name is stored once (entries refer to its
// node), and a (peer, item) pair is remembered by a 16-byte keyed digest
// (SipHash-2-4-128 under a random key of this window) instead of its text.
// Peers cannot choose items whose digests collide without the key, and by
// chance two of a window's items collide with probability about n^2 / 2^129.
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
  // Peers with at least one item remembered.
  std::size_t peers() const;

 private:
  using Digest = std::array<unsigned char, 16>;
  struct Entry;
  using Order = std::list<Entry>;
  // A peer's entries, oldest first, chained through Entry::newerOfPeer.
  struct Peer {
    Order::iterator oldest;
    Order::iterator newest;
    std::size_t count = 0;
  };
  using Peers = std::map<std::string, Peer>;  // nodes stay put: entries refer to them
  struct Entry {
    Digest digest;
    Clock::time_point seen;
    Peers::iterator peer;
    Order::iterator newerOfPeer;  // meaningful unless this is the peer's newest
  };
  // The index holds iterators into order_ and is searched by digest; the
  // digest is keyed, so its first bytes make a hash peers cannot steer.
  struct DigestHash {
    using is_transparent = void;
    std::size_t operator()(const Digest& digest) const noexcept {
      std::size_t hash;
      std::memcpy(&hash, digest.data(), sizeof hash);
      return hash;
    }
    std::size_t operator()(Order::iterator entry) const noexcept { return (*this)(entry->digest); }
  };
  struct SameDigest {
    using is_transparent = void;
    static const Digest& of(const Digest& digest) noexcept { return digest; }
    static const Digest& of(Order::iterator entry) noexcept { return entry->digest; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      return of(a) == of(b);
    }
  };

  Digest digestOf(const std::string& peer, const std::string& item) const;
  void evictAgedLocked(Clock::time_point now) KOVA_REQUIRES(mutex_);
  void erase(Order::iterator entry) KOVA_REQUIRES(mutex_);

  const std::size_t perPeer_;
  const std::size_t total_;
  const Clock::duration maxAge_;
  const util::SecretText key_;  // of the digests
  mutable Mutex mutex_;
  Order order_ KOVA_GUARDED_BY(mutex_);  // oldest first
  std::unordered_set<Order::iterator, DigestHash, SameDigest> index_ KOVA_GUARDED_BY(mutex_);
  Peers peers_ KOVA_GUARDED_BY(mutex_);
};

}  // namespace orvex::cryptobox
