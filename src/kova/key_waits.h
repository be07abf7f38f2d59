#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "orvex/thread_annotations.h"

namespace orvex::kova {

// Every wait of the Kit for a group key. An asynchronous decryption that
// lacks its key leaves a continuation here and returns its thread to the
// pool: the continuation runs on a pool thread once the key is held, its
// request failed, its deadline has passed, or the waits are closed,
// whichever comes first. A synchronous call blocks its own thread in wait()
// on the same events, so both kinds end alike, and the synchronous kind
// needs no pool thread (it may be called from a continuation).
//
// Whoever stores a key calls arrived() afterwards; a continuation therefore
// never misses a key stored after it registered, and one registered after
// the key was stored runs at once.
class KeyWaits {
 public:
  // FAILED: the request for the key ended without it (see `failed`).
  enum class Outcome { HELD, FAILED, TIMED_OUT, CLOSED };
  using Continuation = std::function<void(Outcome)>;
  // No value: no time limit.
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  // `held` tells whether a key ID is held now, `failed` whether its request
  // ended without it; both are called with the waits' lock held, so they
  // must not call back into this object. Whoever makes `failed` true calls
  // arrived() afterwards, as for a stored key.
  KeyWaits(boost::asio::thread_pool::executor_type executor,
           std::function<bool(const std::string& keyID)> held,
           std::function<bool(const std::string& keyID)> failed = nullptr);
  KeyWaits(const KeyWaits&) = delete;
  KeyWaits& operator=(const KeyWaits&) = delete;

  // Runs `then` on a pool thread once with the outcome. After close(), at
  // once with CLOSED.
  void whenHeld(const std::string& keyID, Deadline deadline, Continuation then);
  // Blocks the calling thread until the outcome whenHeld would give, and
  // returns it. After close(), at once with CLOSED (or HELD, FAILED).
  Outcome wait(const std::string& keyID, Deadline deadline);

  // The key `keyID` is held now (or its request failed): its continuations
  // run with HELD (or FAILED).
  void arrived(const std::string& keyID);
  // Any key may be held now (after a load): every continuation whose key is
  // held runs with HELD.
  void recheck();
  // Every pending continuation runs (with CLOSED unless its key is held);
  // later ones run at once. Needed before the pool can be joined.
  void close();

  // Continuations still waiting (not the calls blocked in wait()).
  std::size_t size() const;
  // Calls blocked in wait().
  std::size_t blocked() const;

 private:
  struct Waiter {
    Waiter(boost::asio::thread_pool::executor_type executor, Continuation continuation)
        : timer(executor), then(std::move(continuation)) {}
    boost::asio::steady_timer timer;  // touched with lock_ held
    Continuation then;
  };

  void complete(const std::string& keyID, const std::shared_ptr<Waiter>& waiter, bool expired);
  // The outcome now, with lock_ held; nothing when the wait goes on.
  std::optional<Outcome> settledLocked(const std::string& keyID) const KOVA_REQUIRES(lock_);

  boost::asio::thread_pool::executor_type executor_;
  const std::function<bool(const std::string&)> held_;
  const std::function<bool(const std::string&)> failed_;
  mutable Mutex lock_;
  std::multimap<std::string, std::shared_ptr<Waiter>> waiters_ KOVA_GUARDED_BY(lock_);
  bool closed_ KOVA_GUARDED_BY(lock_) = false;
  std::condition_variable changed_;  // with lock_: a key arrived, failed or the waits closed
  std::size_t blocked_ KOVA_GUARDED_BY(lock_) = 0;  // calls in wait()
};

}  // namespace orvex::kova
