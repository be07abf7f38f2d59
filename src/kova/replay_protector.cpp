#include "kova/replay_protector.h"

#include <algorithm>
#include <limits>

#include "kova/constants.h"
#include "kova/state_record.h"
#include "orvex/text.h"

namespace orvex::kova {
namespace {

// Members of the saved record. Window key IDs are whatever text a message
// carried, so they are kept as Base64 of that text; slots are "0"/"1" texts.
const std::string WINDOWS = "WINDOWS";
const std::string SIZE = "SIZE";
const std::string HIGHEST = "HIGHEST";
const std::string SLOTS = "SLOTS";
// Absent in windows that hold every sender of their key.
const std::string SENDER = "SENDER";

}  // namespace

ReplayProtector::ReplayWindow::ReplayWindow(unsigned int size) : size_(size), slots_(size, false) {
  if (size == 0) throw IllegalArgumentException("Replay window size must be at least 1.");
}

void ReplayProtector::ReplayWindow::test(const Nonce& nonce) const {
  const unsigned long n = nonce;
  if (n <= highest_) {
    if (tooOld(n)) {
      throw NonceOutsideReplayWindowException("Nonce is outside the range of the replay window.");
    }
    if (slots_[n % size_]) throw ReplayException("Nonce has already been used.");
  }
}

void ReplayProtector::ReplayWindow::check(const Nonce& nonce) {
  test(nonce);
  record(nonce);
}

void ReplayProtector::ReplayWindow::record(unsigned long n) {
  if (n > highest_) {
    if (n - highest_ >= size_) {
      std::fill(slots_.begin(), slots_.end(), false);
    } else {
      // Forget whatever the slots of the skipped nonces held for older ones.
      for (unsigned long skipped = highest_ + 1; skipped < n; ++skipped)
        slots_[skipped % size_] = false;
    }
    highest_ = n;
  } else if (tooOld(n)) {
    return;
  }
  slots_[n % size_] = true;
}

void ReplayProtector::ReplayWindow::reset() {
  std::fill(slots_.begin(), slots_.end(), false);
  highest_ = 0;
}

void ReplayProtector::ReplayWindow::absorb(const ReplayWindow& other) {
  const unsigned long otherSize = other.size_;
  const unsigned long otherHighest = other.highest_;
  // Nonces the other window judged too old but that a larger window would
  // still take: nobody knows whether they were seen, so they count as seen.
  if (size_ > otherSize && otherHighest >= otherSize) {
    const unsigned long last = otherHighest - otherSize;
    const unsigned long first = otherHighest - std::min<unsigned long>(otherHighest, size_ - 1);
    for (unsigned long n = first; n <= last; ++n) record(n);
  }
  const unsigned long lowest = otherHighest - std::min(otherHighest, otherSize - 1);
  const unsigned long count = otherHighest - lowest + 1;
  for (unsigned long i = 0; i < count; ++i) {
    const unsigned long n = lowest + i;
    if (other.slots_[n % otherSize]) record(n);
  }
}

ReplayProtector::ReplayWindow ReplayProtector::ReplayWindow::restored(unsigned int size,
                                                                      unsigned long highest,
                                                                      std::vector<bool> slots) {
  ReplayWindow window(size);
  if (slots.size() != size)
    throw IllegalArgumentException("Replay window slots do not match its size.");
  window.slots_ = std::move(slots);
  window.highest_ = highest;
  return window;
}

ReplayProtector::ReplayProtector(int windowSize) : windowSize_(windowSize) {
  if (windowSize < 1) throw IllegalArgumentException("Replay window size must be at least 1.");
}

void ReplayProtector::check(const std::string& keyID, const Nonce& nonce,
                            const std::string& sender) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!sender.empty()) {
    const auto everyone = windows_.find(Slot(keyID, std::string()));
    if (everyone != windows_.end()) everyone->second->test(nonce);
  }
  auto& window = windows_[Slot(keyID, sender)];
  if (!window) window = std::make_shared<ReplayWindow>(static_cast<unsigned int>(windowSize_));
  window->check(nonce);
}

void ReplayProtector::recordAccepted(const std::string& keyID, const std::string& sender,
                                     const Nonce& nonce) {
  std::lock_guard<std::mutex> guard(lock_);
  auto& window = windows_[Slot(keyID, sender)];
  if (!window) window = std::make_shared<ReplayWindow>(static_cast<unsigned int>(windowSize_));
  window->record(nonce);
}

void ReplayProtector::reset() {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& entry : windows_) entry.second->reset();
}

void ReplayProtector::reset(const std::string& keyID) {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto it = windows_.lower_bound(Slot(keyID, std::string()));
       it != windows_.end() && it->first.first == keyID; ++it) {
    it->second->reset();
  }
}

Values ReplayProtector::save() const {
  std::lock_guard<std::mutex> guard(lock_);
  Values record;
  record[WINDOWS] = Json::Value(Json::arrayValue);
  for (const auto& [slot, window] : windows_) {
    Values entry;
    entry[Constants::KEY_ID] = orvex::util::base64::encode(slot.first);
    if (!slot.second.empty()) entry[SENDER] = orvex::util::base64::encode(slot.second);
    entry[SIZE] = Json::UInt64{window->size()};
    entry[HIGHEST] = Json::UInt64{window->highest()};
    std::string slots;
    slots.reserve(window->size());
    for (const bool seen : window->slots()) slots.push_back(seen ? '1' : '0');
    entry[SLOTS] = slots;
    record[WINDOWS].append(entry);
  }
  return record;
}

ReplayProtector::Snapshot ReplayProtector::parse(const Values& record) {
  Snapshot snapshot;
  for (const Values& entry : state::objects(record, WINDOWS)) {
    std::string keyID = state::bytes(entry, Constants::KEY_ID);
    std::string sender = entry.isMember(SENDER) ? state::bytes(entry, SENDER) : std::string();
    const unsigned long size = state::unsignedNumber(entry, SIZE);
    const unsigned long highest = state::unsignedNumber(entry, HIGHEST);
    const std::string text = state::string(entry, SLOTS);
    if (size < 1 || size > static_cast<unsigned long>(std::numeric_limits<int>::max()))
      state::malformed(SIZE);
    if (text.size() != size || text.find_first_not_of("01") != std::string::npos)
      state::malformed(SLOTS);
    std::vector<bool> slots(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) slots[i] = text[i] == '1';
    snapshot.windows.push_back(
        {std::move(keyID), std::move(sender),
         ReplayWindow::restored(static_cast<unsigned int>(size), highest, std::move(slots))});
  }
  return snapshot;
}

void ReplayProtector::restore(const Snapshot& snapshot) {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& [keyID, sender, saved] : snapshot.windows) {
    auto& window = windows_[Slot(keyID, sender)];
    if (window) {
      window->absorb(saved);
    } else {
      window = std::make_shared<ReplayWindow>(saved);
    }
  }
}

}  // namespace orvex::kova
