/*
 * Tracks handshake waits in a map keyed by peer and key ID, with one timer thread, started lazily,
 * that expires them. add() inserts a wait and wakes the timer only when the new deadline comes
 * before its planned wake-up. take() removes a wait and returns its onKey. watch() collects due
 * onTimeout functions under the lock and runs them unlocked. close() empties the map and joins the
 * timer before running onDropped. Every wait leaves the map by exactly one of these paths, so only
 * one of its three functions is ever handed out.
 */
#include "cryptobox/handshake_waits.h"

#include <exception>
#include <system_error>
#include <vector>

#include "orvex/log.h"

namespace orvex::cryptobox {
namespace {

// An empty function is skipped. Exceptions are logged so that a throwing callback cannot end the
// timer thread or abort close() partway through the dropped waits.
void runSafely(const std::function<void()>& function) {
  try {
    if (function) function();
  } catch (const std::exception& e) {
    Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_LOCAL,
             std::string("Failure at the end of a handshake wait. (") + e.what() + ")");
  } catch (...) {
    Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_LOCAL, "Failure at the end of a handshake wait.");
  }
}

}  // namespace

HandshakeWaits::~HandshakeWaits() { close(); }

bool HandshakeWaits::add(const std::string& uid, const std::string& keyID,
                         const Deadline& deadline, std::function<void()> onKey,
                         std::function<void()> onTimeout, std::function<void()> onDropped) {
  bool wake = false;
  {
    MutexLock lock(mutex_);
    // A duplicate key is refused, not replaced, so the callbacks of the wait already registered
    // are never lost.
    if (closed_ || waits_.size() >= limit_ || waits_.count(Key(uid, keyID)) != 0) return false;
    if (!deadline.unlimited()) {
      // Only a limited deadline starts the timer. After close() the flag checked above keeps it
      // from being restarted.
      if (!timer_.joinable()) {
        try {
          // The timer takes mutex_ first thing, so it sees the wait below.
          timer_ = std::thread([this] { watch(); });
        } catch (const std::system_error& e) {
          Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_LOCAL,
                   std::string("Could not start the handshake timer. (") + e.what() + ")");
          // Returns before inserting, so a refused add keeps nothing.
          return false;
        }
      }
      // Only a wait that ends before the timer's next wake-up needs it now.
      wake = !wakeAt_ || deadline.at() < *wakeAt_;
    }
    waits_.emplace(Key(uid, keyID),
                   Wait{deadline, std::move(onKey), std::move(onTimeout), std::move(onDropped)});
  }
  if (wake) changed_.notify_all();
  return true;
}

std::function<void()> HandshakeWaits::take(const std::string& uid, const std::string& keyID) {
  MutexLock lock(mutex_);
  const auto wait = waits_.find(Key(uid, keyID));
  if (wait == waits_.end()) return {};
  std::function<void()> onKey = std::move(wait->second.onKey);
  waits_.erase(wait);
  return onKey;
}

void HandshakeWaits::close() {
  std::map<Key, Wait> left;
  std::thread timer;
  {
    MutexLock lock(mutex_);
    closed_ = true;
    left.swap(waits_);
    // The timer is joined outside the lock because watch() needs mutex_ to see closed_. Running
    // onDropped after the join means no onTimeout is still running by then.
    timer.swap(timer_);
  }
  changed_.notify_all();
  if (timer.joinable()) timer.join();
  for (const auto& entry : left) runSafely(entry.second.onDropped);
}

std::size_t HandshakeWaits::size() const {
  MutexLock lock(mutex_);
  return waits_.size();
}

void HandshakeWaits::watch() {
  UniqueLock lock(mutex_);
  while (!closed_) {
    const Clock::time_point now = Clock::now();
    std::vector<std::function<void()>> due;
    // Each pass recomputes the earliest remaining limited deadline from scratch.
    wakeAt_.reset();
    for (auto it = waits_.begin(); it != waits_.end();) {
      const Deadline& deadline = it->second.deadline;
      // A deadline equal to now counts as passed.
      if (!deadline.unlimited() && deadline.at() <= now) {
        due.push_back(std::move(it->second.onTimeout));
        it = waits_.erase(it);
        continue;
      }
      if (!deadline.unlimited() && (!wakeAt_ || deadline.at() < *wakeAt_)) wakeAt_ = deadline.at();
      ++it;
    }
    if (!due.empty()) {
      lock.unlock();
      for (const auto& onTimeout : due) runSafely(onTimeout);
      lock.lock();
      continue;  // waits may have come and gone meanwhile
    }
    if (wakeAt_) {
      // A wake-up from add(), a spurious wake or a timeout all lead to a fresh scan of the map.
      changed_.wait_until(lock, *wakeAt_);
    } else {
      changed_.wait(lock);
    }
  }
}

}  // namespace orvex::cryptobox
