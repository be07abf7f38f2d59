#include "kova/key_waits.h"

#include <boost/asio/post.hpp>

namespace orvex::kova {

KeyWaits::KeyWaits(boost::asio::thread_pool::executor_type executor,
                   std::function<bool(const std::string& keyID)> held,
                   std::function<bool(const std::string& keyID)> failed)
    : executor_(std::move(executor)), held_(std::move(held)), failed_(std::move(failed)) {}

void KeyWaits::whenHeld(const std::string& keyID, Deadline deadline, Continuation then) {
  MutexLock guard(lock_);
  const bool failed = !held_(keyID) && failed_ && failed_(keyID);
  if (closed_ || held_(keyID) || failed) {
    const Outcome outcome = held_(keyID) ? Outcome::HELD
                            : failed     ? Outcome::FAILED
                                         : Outcome::CLOSED;
    boost::asio::post(executor_, [then = std::move(then), outcome] { then(outcome); });
    return;
  }
  auto waiter = std::make_shared<Waiter>(executor_, std::move(then));
  waiter->timer.expires_at(deadline.value_or(std::chrono::steady_clock::time_point::max()));
  waiters_.emplace(keyID, waiter);
  waiter->timer.async_wait([this, keyID, waiter](const boost::system::error_code& error) {
    complete(keyID, waiter, !error);
  });
}

void KeyWaits::complete(const std::string& keyID, const std::shared_ptr<Waiter>& waiter,
                        bool expired) {
  Outcome outcome = Outcome::CLOSED;
  {
    MutexLock guard(lock_);
    const auto [first, last] = waiters_.equal_range(keyID);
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
  waiter->then(outcome);
}

void KeyWaits::arrived(const std::string& keyID) {
  MutexLock guard(lock_);
  const auto [first, last] = waiters_.equal_range(keyID);
  for (auto it = first; it != last; ++it) it->second->timer.cancel();
}

void KeyWaits::recheck() {
  MutexLock guard(lock_);
  for (const auto& [keyID, waiter] : waiters_) {
    if (held_(keyID)) waiter->timer.cancel();
  }
}

void KeyWaits::close() {
  MutexLock guard(lock_);
  closed_ = true;
  for (const auto& entry : waiters_) entry.second->timer.cancel();
}

std::size_t KeyWaits::size() const {
  MutexLock guard(lock_);
  return waiters_.size();
}

}  // namespace orvex::kova
