/*
 * Keeps a bounded, aging window of keyed (peer, item) digests. Entries sit in one list in
 * insertion order. Each peer's map node counts that peer's entries and points at its oldest and
 * newest, which are chained through newerOfPeer. A hash set indexes the list by digest. Every
 * public call takes the one lock, and insert and contains first drop aged entries from the front
 * of the list.
 */
#include "cryptobox/peer_window.h"

#include <cryptopp/siphash.h>

#include <cstdint>

#include "pki/crypto_util.h"

namespace orvex::cryptobox {

PeerWindow::PeerWindow(std::size_t perPeer, std::size_t total, std::chrono::seconds maxAge)
    : perPeer_(perPeer),
      total_(total),
      maxAge_(maxAge),
      key_(util::generateRandom(static_cast<int>(std::tuple_size_v<Digest>))) {}

PeerWindow::Digest PeerWindow::digestOf(const std::string& peer, const std::string& item) const {
  // The peer's length first, so that ("ab", "c") and ("a", "bc") differ.
  CryptoPP::SipHash<2, 4, true> mac(reinterpret_cast<const CryptoPP::byte*>(key_.get().data()),
                                    static_cast<unsigned int>(key_.get().size()));
  const std::uint64_t peerLength = peer.size();
  mac.Update(reinterpret_cast<const CryptoPP::byte*>(&peerLength), sizeof peerLength);
  mac.Update(reinterpret_cast<const CryptoPP::byte*>(peer.data()), peer.size());
  mac.Update(reinterpret_cast<const CryptoPP::byte*>(item.data()), item.size());
  Digest digest;
  // The MAC is built with 128-bit output (the true template argument), so Final writes exactly the
  // 16 bytes of a Digest.
  mac.Final(digest.data());
  return digest;
}

void PeerWindow::erase(Order::iterator entry) {
  // Entries of one peer are inserted in time order, so the entry to go is
  // always the oldest of its peer.
  const Peers::iterator peer = entry->peer;
  // A count that drops to zero removes the peer's node, so peers() counts only peers that still
  // have entries.
  if (--peer->second.count == 0) {
    peers_.erase(peer);
  } else {
    peer->second.oldest = entry->newerOfPeer;
  }
  // The index goes before the list: the index hashes through the iterator, which order_.erase
  // invalidates.
  index_.erase(entry);
  order_.erase(entry);
}

void PeerWindow::evictAgedLocked(Clock::time_point now) {
  while (!order_.empty() && now - order_.front().seen >= maxAge_) erase(order_.begin());
}

bool PeerWindow::insert(const std::string& peer, const std::string& item, Clock::time_point now) {
  const Digest digest = digestOf(peer, item);
  MutexLock lock(mutex_);
  evictAgedLocked(now);
  if (index_.count(digest) > 0) return false;
  // A zero bound remembers nothing, but still reports the item as new.
  if (perPeer_ == 0 || total_ == 0) return true;
  const auto existing = peers_.find(peer);
  if (existing != peers_.end() && existing->second.count >= perPeer_) {
    erase(existing->second.oldest);
  }
  // Example: with total 3 and entries A, B, C in the list, inserting D drops A, the oldest
  // overall, whichever peer it belongs to.
  if (order_.size() >= total_) erase(order_.begin());
  // Looked up again: an eviction above may have dropped the peer.
  const Peers::iterator node = peers_.try_emplace(peer).first;
  const auto entry = order_.insert(order_.end(), Entry{digest, now, node, {}});
  Peer& own = node->second;
  // The post-increment tests the count from before this entry. A peer's first entry becomes its
  // oldest; any later one is chained after the previous newest.
  if (own.count++ == 0) {
    own.oldest = entry;
  } else {
    own.newest->newerOfPeer = entry;
  }
  own.newest = entry;
  index_.insert(entry);
  return true;
}

bool PeerWindow::contains(const std::string& peer, const std::string& item, Clock::time_point now) {
  const Digest digest = digestOf(peer, item);
  MutexLock lock(mutex_);
  evictAgedLocked(now);
  return index_.count(digest) > 0;
}

void PeerWindow::evictAged(Clock::time_point now) {
  MutexLock lock(mutex_);
  evictAgedLocked(now);
}

std::size_t PeerWindow::size() const {
  MutexLock lock(mutex_);
  return order_.size();
}

std::size_t PeerWindow::size(const std::string& peer) const {
  MutexLock lock(mutex_);
  const auto own = peers_.find(peer);
  return own == peers_.end() ? 0 : own->second.count;
}

std::size_t PeerWindow::peers() const {
  MutexLock lock(mutex_);
  return peers_.size();
}

}  // namespace orvex::cryptobox
