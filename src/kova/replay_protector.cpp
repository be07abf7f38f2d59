/*
 * Keeps a sliding replay window for each pair of key ID and sender, records when each window was
 * last checked, and saves, parses and merges windows for the state file. A window holds the
 * highest nonce seen and a ring of slots, where slot n mod size marks nonce n as seen. check()
 * first tests the key's window with the empty sender, if there is one, and then checks the
 * sender's own window. lastCheck_ and byLastCheck_ mirror each other, so dropExpired() can walk
 * the windows from the oldest check on. Every public method of the protector holds lock_.
 */
#include "kova/replay_protector.h"

#include <algorithm>
#include <chrono>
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
// Optional (older state has none): seconds since the epoch.
const std::string LAST_CHECK = "LAST_CHECK";

}  // namespace

ReplayProtector::ReplayWindow::ReplayWindow(unsigned int size) : size_(size), slots_(size, false) {
  // A size of 0 would make n % size_ divide by zero.
  if (size == 0) throw IllegalArgumentException("Replay window size must be at least 1.");
}

void ReplayProtector::ReplayWindow::test(const Nonce& nonce) const {
  const unsigned long n = nonce;
  // A nonce above the highest always passes. One at or below it fails when tooOld rejects it or
  // when its slot is already set.
  if (n <= highest_) {
    if (tooOld(n)) {
      throw NonceOutsideReplayWindowException("Nonce is outside the range of the replay window.");
    }
    if (slots_[n % size_]) throw ReplayException("Nonce has already been used.");
  }
}

void ReplayProtector::ReplayWindow::check(const Nonce& nonce) {
  // The test comes before the record, so a rejected nonce leaves the window unchanged.
  test(nonce);
  record(nonce);
}

void ReplayProtector::ReplayWindow::record(unsigned long n) {
  if (n > highest_) {
    // Example with size 4 and highest 5: nonce 7 clears slot 6 % 4 = 2, sets highest to 7 and
    // marks slot 3. Nonce 10 jumps by 5, which is at least 4, so every slot is cleared.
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
  // Once all slots and the highest are cleared, any nonce above 0 passes again, and nonce 0 finds
  // its slot clear.
  std::fill(slots_.begin(), slots_.end(), false);
  highest_ = 0;
}

// Merges a saved window into this one, so that nothing either window saw is accepted again.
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
  // lowest is the other window's oldest trackable nonce, clamped at 0: highest 10 with size 4
  // covers 7 to 10, and highest 2 covers 0 to 2. Each nonce whose slot is set is recorded here.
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
  // The length check keeps n % size indexing inside slots_ for a window read from saved state.
  if (slots.size() != size)
    throw IllegalArgumentException("Replay window slots do not match its size.");
  window.slots_ = std::move(slots);
  window.highest_ = highest;
  return window;
}

ReplayProtector::ReplayProtector(int windowSize, WallClock clock)
    : windowSize_(windowSize), clock_(std::move(clock)) {
  if (windowSize < 1) throw IllegalArgumentException("Replay window size must be at least 1.");
}

std::int64_t ReplayProtector::systemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Only the latest check time is kept: a time no later than the stored one is ignored. Both maps
// change together, so byLastCheck_ holds exactly one entry per touched slot.
void ReplayProtector::touchLocked(const Slot& slot, std::int64_t when) {
  auto [at, added] = lastCheck_.emplace(slot, when);
  if (!added) {
    if (at->second >= when) return;
    byLastCheck_.erase({at->second, slot});
    at->second = when;
  }
  byLastCheck_.emplace(when, slot);
}

void ReplayProtector::eraseLocked(std::map<Slot, std::shared_ptr<ReplayWindow>>::iterator window) {
  const auto last = lastCheck_.find(window->first);
  if (last != lastCheck_.end()) {
    byLastCheck_.erase({last->second, window->first});
    lastCheck_.erase(last);
  }
  windows_.erase(window);
}

// byLastCheck_ is ordered by time, so the scan stops at the first window checked recently. Example
// with now 1000 and keepFor 100: a window checked at 900 expires, one checked at 901 stays.
std::size_t ReplayProtector::dropExpired(
    std::int64_t keepFor, const std::function<bool(const std::string& keyID)>& held) {
  MutexLock guard(lock_);
  const std::int64_t now = clock_();
  // The slots are collected first because touchLocked and eraseLocked change byLastCheck_, which
  // the loop walks.
  std::vector<Slot> expired;
  for (const auto& [when, slot] : byLastCheck_) {
    if (when > now - keepFor) break;
    expired.push_back(slot);
  }
  std::size_t dropped = 0;
  for (const Slot& slot : expired) {
    if (held(slot.first)) {
      // Its key is still here, so its messages still open: the window stays
      // with it, and is looked at again only a retention later.
      touchLocked(slot, now);
      continue;
    }
    const auto window = windows_.find(slot);
    if (window != windows_.end()) {
      eraseLocked(window);
      ++dropped;
    }
  }
  return dropped;
}

void ReplayProtector::forget(const std::vector<std::string>& keyIDs) {
  MutexLock guard(lock_);
  for (const std::string& keyID : keyIDs) {
    // Slots sort by key ID and then by sender, and the empty sender sorts first, so the scan
    // starts at the key's first window and stops at the next key ID. it++ moves on before the
    // erase.
    auto it = windows_.lower_bound(Slot(keyID, std::string()));
    while (it != windows_.end() && it->first.first == keyID) eraseLocked(it++);
  }
}

std::size_t ReplayProtector::size() const {
  MutexLock guard(lock_);
  return windows_.size();
}

void ReplayProtector::check(const std::string& keyID, const Nonce& nonce,
                            const std::string& sender) {
  MutexLock guard(lock_);
  // The window of all senders is only tested here, never recorded in, so it refuses nonces it saw
  // without learning new ones.
  if (!sender.empty()) {
    const auto everyone = windows_.find(Slot(keyID, std::string()));
    if (everyone != windows_.end()) everyone->second->test(nonce);
  }
  const Slot slot(keyID, sender);
  // The first nonce of a new pair of key and sender creates its window with windowSize_ slots.
  auto& window = windows_[slot];
  if (!window) window = std::make_shared<ReplayWindow>(static_cast<unsigned int>(windowSize_));
  try {
    window->check(nonce);
  } catch (...) {
    // A replay keeps the window too: the key may be fetched again for it.
    touchLocked(slot, clock_());
    throw;
  }
  touchLocked(slot, clock_());
}

void ReplayProtector::recordAccepted(const std::string& keyID, const std::string& sender,
                                     const Nonce& nonce, std::optional<std::int64_t> when) {
  MutexLock guard(lock_);
  const Slot slot(keyID, sender);
  auto& window = windows_[slot];
  if (!window) window = std::make_shared<ReplayWindow>(static_cast<unsigned int>(windowSize_));
  window->record(nonce);
  touchLocked(slot, when.value_or(clock_()));
}

void ReplayProtector::reset() {
  MutexLock guard(lock_);
  for (auto& entry : windows_) entry.second->reset();
}

void ReplayProtector::reset(const std::string& keyID) {
  MutexLock guard(lock_);
  for (auto it = windows_.lower_bound(Slot(keyID, std::string()));
       it != windows_.end() && it->first.first == keyID; ++it) {
    it->second->reset();
  }
}

// Key IDs and senders are arbitrary text, so they are saved as Base64. The slots become a text of
// '0' and '1'. A negative check time is left out, so it comes back as the time of restore.
Values ReplayProtector::save() const {
  MutexLock guard(lock_);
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
    const auto last = lastCheck_.find(slot);
    if (last != lastCheck_.end() && last->second >= 0) {
      entry[LAST_CHECK] = Json::UInt64{static_cast<std::uint64_t>(last->second)};
    }
    record[WINDOWS].append(entry);
  }
  return record;
}

// Each entry is validated: the size lies between 1 and the int maximum, so the cast to unsigned
// int keeps it; the slots are exactly size characters of '0' or '1'; and the check time fits in
// int64. Otherwise state::malformed is called.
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
    std::optional<std::int64_t> lastCheck;
    if (entry.isMember(LAST_CHECK)) {
      const unsigned long when = state::unsignedNumber(entry, LAST_CHECK);
      if (when > static_cast<unsigned long>(std::numeric_limits<std::int64_t>::max()))
        state::malformed(LAST_CHECK);
      lastCheck = static_cast<std::int64_t>(when);
    }
    snapshot.windows.push_back(
        {std::move(keyID), std::move(sender),
         ReplayWindow::restored(static_cast<unsigned int>(size), highest, std::move(slots)),
         lastCheck});
  }
  return snapshot;
}

// A saved window meets one already held for the same slot through absorb, so nonces either saw
// stay refused; otherwise it is copied. An entry without a check time takes now, and touchLocked
// keeps the later of the two times.
void ReplayProtector::restore(const Snapshot& snapshot) {
  MutexLock guard(lock_);
  const std::int64_t now = clock_();
  for (const auto& [keyID, sender, saved, lastCheck] : snapshot.windows) {
    const Slot slot(keyID, sender);
    auto& window = windows_[slot];
    if (window) {
      window->absorb(saved);
    } else {
      window = std::make_shared<ReplayWindow>(saved);
    }
    touchLocked(slot, lastCheck.value_or(now));
  }
}

}  // namespace orvex::kova
