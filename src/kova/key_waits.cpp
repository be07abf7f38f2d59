/*
 * Keeps the Kit's waits for group keys: asynchronous waiters sit in a multimap keyed by key ID,
 * each with a steady_timer whose handler, complete(), removes it and picks the outcome, while
 * synchronous callers block on changed_. arrived(), recheck() and close() settle both kinds by
 * cancelling timers and notifying changed_ under lock_; held_ and failed_ are asked again at
 * completion, so the outcome reflects the key's state then, not why the timer fired.
 */
#include "kova/key_waits.h"

#include <boost/asio/post.hpp>

namespace orvex::kova {

KeyWaits::KeyWaits(boost::asio::thread_pool::executor_type executor,
                   std::function<bool(const std::string& keyID)> held,
                   std::function<bool(const std::string& keyID)> failed)
    : executor_(std::move(executor)), held_(std::move(held)), failed_(std::move(failed)) {}

void KeyWaits::whenHeld(const std::string& keyID, Deadline deadline, Continuation then) {
  MutexLock guard(lock_);
  // failed_ may be null, and is asked only when the key is not held.
  const bool failed = !held_(keyID) && failed_ && failed_(keyID);
  if (closed_ || held_(keyID) || failed) {
    const Outcome outcome = held_(keyID) ? Outcome::HELD
                            : failed     ? Outcome::FAILED
                                         : Outcome::CLOSED;
    // A settled wait is still posted, so `then` never runs on the caller's thread or under lock_.
    boost::asio::post(executor_, [then = std::move(then), outcome] { then(outcome); });
    return;
  }
  auto waiter = std::make_shared<Waiter>(executor_, std::move(then));
  // No deadline gives a timer at time_point::max, which ends only when cancelled.
  waiter->timer.expires_at(deadline.value_or(std::chrono::steady_clock::time_point::max()));
  waiters_.emplace(keyID, waiter);
  waiter->timer.async_wait([this, keyID, waiter](const boost::system::error_code& error) {
    // A cancelled timer reports an error, so arrived(), recheck() and close() reach complete()
    // with expired false.
    complete(keyID, waiter, !error);
  });
}

std::optional<KeyWaits::Outcome> KeyWaits::settledLocked(const std::string& keyID) const {
  if (held_(keyID)) return Outcome::HELD;
  if (failed_ && failed_(keyID)) return Outcome::FAILED;
  if (closed_) return Outcome::CLOSED;
  return std::nullopt;
}

KeyWaits::Outcome KeyWaits::wait(const std::string& keyID, Deadline deadline) {
  UniqueLock guard(lock_);
  ++blocked_;
  std::optional<Outcome> outcome = settledLocked(keyID);
  // Each wakeup, spurious ones included, is checked again.
  while (!outcome) {
    if (!deadline) {
      changed_.wait(guard);
    } else if (changed_.wait_until(guard, *deadline) == std::cv_status::timeout) {
      // The key wins over a deadline that passed at the same moment.
      outcome = settledLocked(keyID).value_or(Outcome::TIMED_OUT);
      break;
    }
    outcome = settledLocked(keyID);
  }
  --blocked_;
  return *outcome;
}

void KeyWaits::complete(const std::string& keyID, const std::shared_ptr<Waiter>& waiter,
                        bool expired) {
  // CLOSED stays for a cancel with the key neither held nor failed, and for an expiry after
  // close().
  Outcome outcome = Outcome::CLOSED;
  {
    MutexLock guard(lock_);
    const auto [first, last] = waiters_.equal_range(keyID);
    // Several waiters may share a key ID; only this one is erased.
    for (auto it = first; it != last; ++it) {
      if (it->second == waiter) {
        waiters_.erase(it);
        break;
      }
    }
    // The key wins over a deadline that passed at the same moment.
    if (held_(keyID)) {
      outcome = Outcome::HELD;
    } else if (failed_ && failed_(keyID)) {
      outcome = Outcome::FAILED;
    } else if (expired && !closed_) {
      outcome = Outcome::TIMED_OUT;
    }
  }
  // Runs outside lock_, so the continuation may call back into this object.
  waiter->then(outcome);
}

void KeyWaits::arrived(const std::string& keyID) {
  MutexLock guard(lock_);
  const auto [first, last] = waiters_.equal_range(keyID);
  for (auto it = first; it != last; ++it) it->second->timer.cancel();
  changed_.notify_all();
}

void KeyWaits::recheck() {
  MutexLock guard(lock_);
  for (const auto& [keyID, waiter] : waiters_) {
    // Only held keys; a failed request is settled through arrived().
    if (held_(keyID)) waiter->timer.cancel();
  }
  changed_.notify_all();
}

void KeyWaits::close() {
  MutexLock guard(lock_);
  closed_ = true;
  for (const auto& entry : waiters_) entry.second->timer.cancel();
  changed_.notify_all();
}

std::size_t KeyWaits::size() const {
  MutexLock guard(lock_);
  return waiters_.size();
}

std::size_t KeyWaits::blocked() const {
  MutexLock guard(lock_);
  return blocked_;
}

}  // namespace orvex::kova
