// Handshake waits without a thread each: the key's arrival takes a wait,
// a timer ends it, closing drops it.

#include "cryptobox/handshake_waits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace orvex::cryptobox {
namespace {

using namespace std::chrono_literals;

// Counts what ran, and lets a test wait for a count.
struct Outcomes {
  std::mutex mutex;
  std::condition_variable changed;
  int keys = 0, timeouts = 0, dropped = 0;  // guarded by mutex

  // Returns a callback that increments the chosen counter under the lock and wakes any await.
  std::function<void()> count(int Outcomes::*what) {
    return [this, what] {
      std::lock_guard<std::mutex> lock(mutex);
      ++(this->*what);
      changed.notify_all();
    };
  }
  bool await(int Outcomes::*what, int count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mutex);
    // Waits until the chosen counter reaches count or limit passes; returns false on time-out.
    return changed.wait_for(lock, limit, [&] { return this->*what >= count; });
  }
  // Registers a wait for "~peer" with callbacks, in order, for key arrival, time-out and drop. It
  // returns add's result, which the tests show is false for a duplicate, a full set or a closed
  // set.
  bool add(HandshakeWaits& waits, const std::string& keyID, Deadline deadline) {
    return waits.add("~peer", keyID, deadline, count(&Outcomes::keys), count(&Outcomes::timeouts),
                     count(&Outcomes::dropped));
  }
};

TEST(HandshakeWaits, TheKeyTakesItsWaitAndNothingElseRunsForIt) {
  // Room for 8 waits.
  HandshakeWaits waits(8);
  Outcomes outcomes;
  ASSERT_TRUE(outcomes.add(waits, "k1", Deadline::after(200ms)));
  EXPECT_FALSE(outcomes.add(waits, "k1", Deadline::after(200ms)));  // the same wait twice
  // take hands back the on-key callback instead of running it, and removes the wait.
  const std::function<void()> onKey = waits.take("~peer", "k1");
  ASSERT_TRUE(onKey);
  EXPECT_FALSE(waits.take("~peer", "k1"));  // taken once
  // A wait is matched by both peer and key ID.
  EXPECT_FALSE(waits.take("~other", "k1"));
  onKey();
  // Sleeping past the 200ms deadline shows a taken wait is never timed out.
  std::this_thread::sleep_for(400ms);  // past the deadline: no time-out for a taken wait
  waits.close();
  std::lock_guard<std::mutex> lock(outcomes.mutex);
  EXPECT_EQ(outcomes.keys, 1);
  EXPECT_EQ(outcomes.timeouts, 0);
  EXPECT_EQ(outcomes.dropped, 0);
}

TEST(HandshakeWaits, ATimerEndsWaitsAtTheirDeadlinesInTheirOrder) {
  HandshakeWaits waits(8);
  Outcomes outcomes;
  const auto started = std::chrono::steady_clock::now();
  // "late" is added first with a distant deadline.
  ASSERT_TRUE(outcomes.add(waits, "late", Deadline::after(60s)));
  // Added after a later one: the timer must wake earlier for it.
  ASSERT_TRUE(outcomes.add(waits, "soon", Deadline::after(100ms)));
  ASSERT_TRUE(outcomes.add(waits, "never", Deadline::never()));
  // Only "soon" times out here.
  ASSERT_TRUE(outcomes.await(&Outcomes::timeouts, 1));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  // A timed-out wait is removed, leaving "late" and "never".
  EXPECT_FALSE(waits.take("~peer", "soon"));
  EXPECT_EQ(waits.size(), 2u);
  waits.close();
  std::lock_guard<std::mutex> lock(outcomes.mutex);
  EXPECT_EQ(outcomes.timeouts, 1);
  // close runs the drop callback of each wait still held.
  EXPECT_EQ(outcomes.dropped, 2);  // "late" and "never"
}

TEST(HandshakeWaits, CloseDropsEveryWaitAndRefusesNewOnesAsDoesALimit) {
  // Room for 2 waits.
  HandshakeWaits waits(2);
  Outcomes outcomes;
  ASSERT_TRUE(outcomes.add(waits, "a", Deadline::after(60s)));
  ASSERT_TRUE(outcomes.add(waits, "b", Deadline::never()));
  EXPECT_FALSE(outcomes.add(waits, "c", Deadline::never()));  // full
  const auto started = std::chrono::steady_clock::now();
  waits.close();
  // close returns promptly although "a" has a 60s deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // the timer does not sleep on
  // A second close is allowed.
  waits.close();
  EXPECT_FALSE(outcomes.add(waits, "d", Deadline::never()));
  // close removed every wait, so nothing is left to take.
  EXPECT_FALSE(waits.take("~peer", "a"));
  std::lock_guard<std::mutex> lock(outcomes.mutex);
  EXPECT_EQ(outcomes.dropped, 2);
  EXPECT_EQ(outcomes.timeouts, 0);
}

TEST(HandshakeWaits, WhatAFunctionThrowsStaysOnItsThread) {
  HandshakeWaits waits(4);
  std::atomic<int> ran{0};
  // The time-out callback throws on the timer's thread.
  ASSERT_TRUE(waits.add(
      "~peer", "t", Deadline::after(10ms), [] {}, [&] { ++ran; throw std::runtime_error("x"); },
      [] {}));
  // The drop callback throws during close.
  ASSERT_TRUE(waits.add("~peer", "d", Deadline::never(), [] {}, [] {}, [&] {
    ++ran;
    throw std::runtime_error("y");
  }));
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (ran < 1 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
  waits.close();
  // Both throwing callbacks ran, and the test carried on after each throw.
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace orvex::cryptobox
