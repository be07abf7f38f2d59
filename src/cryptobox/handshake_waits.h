#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "cryptobox/deadline.h"
#include "orvex/thread_annotations.h"

namespace orvex::cryptobox {

// The waits of handshakes started with a callback, without a thread each:
// a wait is an entry that the key's arrival takes (take(), called where the
// key is stored, gives back what to run with it) and a timer ends at its
// deadline. A thread blocked per
// handshake would cost a wake-up on the path of every handshake and a
// thread for as long as the peer does not answer.
//
// Threads: every operation may run on any thread. One timer thread, started
// with the first limited wait, runs `onTimeout` of the waits whose deadline
// passes, outside the lock; close() (and the destructor) ends it and joins
// it, and calls `onDropped` of the waits left, on the closing thread. What a
// function throws is logged. Neither may run on the timer thread.
class HandshakeWaits {
 public:
  // At most `limit` waits at once; add() refuses more.
  explicit HandshakeWaits(std::size_t limit) : limit_(limit) {}
  HandshakeWaits(const HandshakeWaits&) = delete;
  HandshakeWaits& operator=(const HandshakeWaits&) = delete;
  ~HandshakeWaits();  // close()

  // Waits for the key `keyID` with `uid` until `deadline`: take() hands out
  // `onKey` when the key comes first, `onTimeout` runs when the deadline
  // passes first, `onDropped` when the waits close first. False
  // (and nothing kept) when closed, full, when the same wait is registered
  // or when the timer thread cannot start.
  bool add(const std::string& uid, const std::string& keyID, const Deadline& deadline,
           std::function<void()> onKey, std::function<void()> onTimeout,
           std::function<void()> onDropped);
  // Ends the wait for `keyID` with `uid`, if there is one, and gives back
  // its `onKey` (empty when none waits); the caller decides where it runs.
  std::function<void()> take(const std::string& uid, const std::string& keyID);
  // Ends every wait (see above); later adds are refused. Idempotent.
  void close();

  std::size_t size() const;

 private:
  using Clock = std::chrono::steady_clock;
  using Key = std::pair<std::string, std::string>;  // peer, key ID
  struct Wait {
    Deadline deadline;
    std::function<void()> onKey;
    std::function<void()> onTimeout;
    std::function<void()> onDropped;
  };

  void watch() KOVA_EXCLUDES(mutex_);

  const std::size_t limit_;
  mutable Mutex mutex_;
  std::condition_variable changed_;  // with mutex_
  std::map<Key, Wait> waits_ KOVA_GUARDED_BY(mutex_);
  bool closed_ KOVA_GUARDED_BY(mutex_) = false;
  // When the timer wakes next; none while it waits for a change.
  std::optional<Clock::time_point> wakeAt_ KOVA_GUARDED_BY(mutex_);
  std::thread timer_ KOVA_GUARDED_BY(mutex_);  // joined by close()
};

}  // namespace orvex::cryptobox
