#include "kova/key_waits.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace orvex::kova {
namespace {

using Outcome = KeyWaits::Outcome;
using Clock = std::chrono::steady_clock;
constexpr auto PATIENCE = std::chrono::seconds(20);

// Keys held and requests failed, as the Kit's cache would tell them.
class KeyWaitsTest : public ::testing::Test {
 protected:
  void hold(const std::string& keyID) {
    {
      std::lock_guard<std::mutex> guard(lock);
      held.insert(keyID);
    }
    waits.arrived(keyID);
  }
  void fail(const std::string& keyID) {
    {
      std::lock_guard<std::mutex> guard(lock);
      failed.insert(keyID);
    }
    waits.arrived(keyID);
  }
  // Whether the continuations and blocked calls come to `count`.
  bool pending(std::size_t count) {
    const auto end = Clock::now() + PATIENCE;
    while (waits.size() + waits.blocked() != count && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return waits.size() + waits.blocked() == count;
  }

  std::mutex lock;
  std::set<std::string> held, failed;  // guarded by lock
  boost::asio::thread_pool pool{1};
  KeyWaits waits{pool.get_executor(),
                 [this](const std::string& keyID) {
                   std::lock_guard<std::mutex> guard(lock);
                   return held.count(keyID) != 0;
                 },
                 [this](const std::string& keyID) {
                   std::lock_guard<std::mutex> guard(lock);
                   return failed.count(keyID) != 0;
                 }};

  ~KeyWaitsTest() override {
    waits.close();
    pool.join();
  }
};

// A blocked call and a continuation waiting for the same key end on the
// same event with the same outcome.
TEST_F(KeyWaitsTest, BlockedCallsAndContinuationsEndAlike) {
  enum class Event { ARRIVE, FAIL, NONE, CLOSE };
  struct Case {
    const char* name;
    Event event;
    bool limited;
    Outcome expected;
  };
  const Case cases[] = {
      {"key arrives", Event::ARRIVE, true, Outcome::HELD},
      {"request fails", Event::FAIL, false, Outcome::FAILED},
      {"deadline passes", Event::NONE, true, Outcome::TIMED_OUT},
      {"waits close", Event::CLOSE, false, Outcome::CLOSED},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string keyID = "k" + std::to_string(index++);
    // Far enough to be reached only when the event is the deadline.
    const KeyWaits::Deadline deadline =
        c.limited ? KeyWaits::Deadline(Clock::now() + (c.expected == Outcome::TIMED_OUT
                                                           ? std::chrono::milliseconds(100)
                                                           : std::chrono::milliseconds(60000)))
                  : std::nullopt;
    std::promise<Outcome> continued;
    waits.whenHeld(keyID, deadline, [&](Outcome outcome) { continued.set_value(outcome); });
    auto blocked = std::async(std::launch::async, [&] { return waits.wait(keyID, deadline); });
    ASSERT_TRUE(c.expected == Outcome::TIMED_OUT || pending(2));
    switch (c.event) {
      case Event::ARRIVE:
        hold(keyID);
        break;
      case Event::FAIL:
        fail(keyID);
        break;
      case Event::NONE:
        break;
      case Event::CLOSE:
        waits.close();
        break;
    }
    auto continuedOutcome = continued.get_future();
    ASSERT_EQ(blocked.wait_for(PATIENCE), std::future_status::ready);
    ASSERT_EQ(continuedOutcome.wait_for(PATIENCE), std::future_status::ready);
    EXPECT_EQ(blocked.get(), c.expected);
    EXPECT_EQ(continuedOutcome.get(), c.expected);
    EXPECT_TRUE(pending(0));
  }
  // Closed: a later wait ends at once, unless its key is held.
  EXPECT_EQ(waits.wait("later", std::nullopt), Outcome::CLOSED);
  EXPECT_EQ(waits.wait("k0", std::nullopt), Outcome::HELD);
}

// A call blocked on the pool's only thread still wakes: the blocked kind
// needs no pool thread to end, so a continuation may wait for another key.
TEST_F(KeyWaitsTest, ABlockedCallNeedsNoPoolThread) {
  std::promise<Outcome> woken;
  boost::asio::post(pool, [&] { woken.set_value(waits.wait("k", std::nullopt)); });
  ASSERT_TRUE(pending(1));
  hold("k");
  auto outcome = woken.get_future();
  ASSERT_EQ(outcome.wait_for(PATIENCE), std::future_status::ready);
  EXPECT_EQ(outcome.get(), Outcome::HELD);
}

}  // namespace
}  // namespace orvex::kova
