#include "cryptobox/peer_window.h"

namespace orvex::cryptobox {

PeerWindow::PeerWindow(std::size_t perPeer, std::size_t total, std::chrono::seconds maxAge)
    : perPeer_(perPeer), total_(total), maxAge_(maxAge) {}

void PeerWindow::erase(Order::iterator entry) {
  // Entries of one peer are inserted in time order, so the entry to go is
  // always the front of its peer's queue.
  const auto peer = byPeer_.find(entry->peer);
  if (peer != byPeer_.end()) {
    if (!peer->second.empty() && peer->second.front() == entry) peer->second.pop_front();
    if (peer->second.empty()) byPeer_.erase(peer);
  }
  index_.erase({entry->peer, entry->item});
  order_.erase(entry);
}

void PeerWindow::evictAgedLocked(Clock::time_point now) {
  while (!order_.empty() && now - order_.front().seen >= maxAge_) erase(order_.begin());
}

bool PeerWindow::insert(const std::string& peer, const std::string& item, Clock::time_point now) {
  MutexLock lock(mutex_);
  evictAgedLocked(now);
  if (index_.count({peer, item}) > 0) return false;
  if (perPeer_ == 0 || total_ == 0) return true;
  const auto own = byPeer_.find(peer);
  if (own != byPeer_.end() && own->second.size() >= perPeer_) erase(own->second.front());
  if (order_.size() >= total_) erase(order_.begin());
  const auto entry = order_.insert(order_.end(), Entry{now, peer, item});
  index_.emplace(std::make_pair(peer, item), entry);
  byPeer_[peer].push_back(entry);
  return true;
}

bool PeerWindow::contains(const std::string& peer, const std::string& item, Clock::time_point now) {
  MutexLock lock(mutex_);
  evictAgedLocked(now);
  return index_.count({peer, item}) > 0;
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
  const auto own = byPeer_.find(peer);
  return own == byPeer_.end() ? 0 : own->second.size();
}

}  // namespace orvex::cryptobox
