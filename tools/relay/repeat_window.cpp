/*
 * Implements RepeatWindow. hashOf turns an address and a repeat key into a seeded 64-bit hash.
 * add() records each key in both the time-ordered deque and the hash multimap, and find() scans
 * the entries sharing a hash. The drop methods keep the two containers in step by removing each
 * deque entry's twin from the multimap.
 */
#include "repeat_window.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "record_store.h"

namespace orvex::relay {
namespace {

std::string randomSeed() {
  std::string seed(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), static_cast<int>(seed.size())) !=
      1) {
    throw std::runtime_error("no random bytes for the repeat window");
  }
  return seed;
}

}  // namespace

RepeatWindow::RepeatWindow(std::size_t capacity) : capacity_(capacity), seed_(randomSeed()) {}

std::uint64_t RepeatWindow::hashOf(const Address& address, const std::string& key) const {
  // The seed and the key in one run of bytes (on the stack: this is done
  // for every acknowledged put), mixed with the address's hash.
  std::array<char, 128> bytes{};
  std::size_t length = 0;
  for (const std::string* part : {&seed_, &key}) {
    const std::size_t size = std::min(part->size(), bytes.size() - length);
    std::memcpy(bytes.data() + length, part->data(), size);
    length += size;
  }
  std::uint64_t hash = std::hash<std::string_view>()(std::string_view(bytes.data(), length));
  // The 16-byte seed plus the key fill at most 128 bytes, so a key over 112 bytes was cut short
  // above. A 200-byte key, for example, hashes its first 112 bytes there and its whole text here.
  // Keys differing only past byte 112 therefore still hash apart.
  if (key.size() > bytes.size() - seed_.size()) {
    // Longer than any put identifier with its sender: hashed whole.
    hash ^= std::hash<std::string>()(key) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
  }
  const std::uint64_t place = AddressHash()(address);
  return hash ^ (place + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2));
}

std::int64_t RepeatWindow::find(std::uint64_t hash, std::int64_t sinceMs,
                                const std::function<bool(std::int64_t)>& isKey) const {
  const auto [begin, end] = byHash_.equal_range(hash);
  for (auto it = begin; it != end; ++it) {
    if (it->second.createdMs >= sinceMs && isKey(it->second.ticket)) return it->second.ticket;
  }
  // 0 means no entry under this hash was both recent enough and confirmed.
  return 0;
}

void RepeatWindow::add(std::uint64_t hash, std::int64_t ticket, std::int64_t createdMs) {
  // Eviction follows the new entry's time, not the clock. An entry created more than
  // REPEAT_WINDOW_MS before createdMs goes first.
  while (!order_.empty() && order_.front().kept.createdMs < createdMs - REPEAT_WINDOW_MS) {
    dropOldest();
  }
  while (capacity_ > 0 && order_.size() >= capacity_) dropOldest();
  // With capacity 0 nothing is held, so find() never matches.
  if (capacity_ == 0) return;
  order_.push_back({hash, {ticket, createdMs}});
  byHash_.emplace(hash, Kept{ticket, createdMs});
}

void RepeatWindow::dropNewest(std::size_t count) {
  for (; count > 0 && !order_.empty(); --count) {
    erase(order_.back());
    order_.pop_back();
  }
}

void RepeatWindow::erase(const Entry& entry) {
  const auto [begin, end] = byHash_.equal_range(entry.hash);
  for (auto it = begin; it != end; ++it) {
    // Several keys may share a hash, so only the entry with this ticket and creation time is
    // removed.
    if (it->second.ticket == entry.kept.ticket && it->second.createdMs == entry.kept.createdMs) {
      byHash_.erase(it);
      return;
    }
  }
}

void RepeatWindow::dropOldest() {
  erase(order_.front());
  order_.pop_front();
}

}  // namespace orvex::relay
