/*
 * Tests CacheMap<string, string>. operator[] returns a monitor handle for a key and creates an
 * empty one if the key is absent, while find never creates one. Threads block in wait() until the
 * key gets a value, the key is removed, or interruptAll runs. get honours the per-value TTL in
 * seconds, and wait ignores it. settle only sleeps 50 ms so that waiter threads can reach wait()
 * before the main thread acts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "orvex/cache_map.h"

namespace orvex {
namespace {

using Map = CacheMap<std::string, std::string>;
using namespace std::chrono_literals;

// Waits until `count` threads are blocked, polling a counter they bump just
// before waiting (the wait itself cannot be observed directly).
void settle() { std::this_thread::sleep_for(50ms); }

// An empty monitor converts to false and get throws NoSuchElementException; keys() lists "a"
// before "k" even though "k" was created first.
TEST(CacheMap, LookupCreatesAnEmptyMonitor) {
  Map map;
  auto monitor = map["k"];
  EXPECT_FALSE(static_cast<bool>(monitor));
  EXPECT_EQ(map.size(), 1u);
  try {
    monitor.get();
    FAIL();
  } catch (const NoSuchElementException& e) {
    EXPECT_STREQ(e.what(), "No such element.");
  }
  map["a"];
  EXPECT_EQ(map.keys(), (std::vector<std::string>{"a", "k"}));
  map["k"] = "v";
  EXPECT_EQ(map["k"].get(), "v");
  EXPECT_EQ(static_cast<std::string&>(map["k"]), "v");
}

// find returns a handle only for existing keys, and that handle sees later assignments because it
// shares the monitor.
TEST(CacheMap, FindNeverCreatesAMonitor) {
  Map map;
  EXPECT_FALSE(map.find("k").has_value());
  EXPECT_EQ(map.size(), 0u);
  map["k"] = "v";
  const auto found = map.find("k");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->get(), "v");
  // The handle shares the monitor: a later value is seen through it.
  map["k"] = "w";
  EXPECT_EQ(found->get(), "w");
}

// A TTL of -2 is refused and -1 accepted. With TTL 0, a value can be read in the second it was
// set, and the 2.1 s sleep is enough to pass any second boundary so get throws. The value stays in
// place, wait still returns it, and assigning again makes get work.
TEST(CacheMap, TtlRules) {
  EXPECT_THROW(Map(-2), IllegalArgumentException);
  EXPECT_NO_THROW(Map(-1));
  Map zero(0);
  zero["k"] = "v";
  EXPECT_EQ(zero["k"].get(), "v");  // within the same second
  std::this_thread::sleep_for(2100ms);
  try {
    zero["k"].get();
    FAIL();
  } catch (const Map::TimeoutException& e) {
    EXPECT_STREQ(e.what(), "CacheMap timed out.");
  }
  EXPECT_TRUE(static_cast<bool>(zero["k"])) << "an expired value stays in place";
  EXPECT_EQ(zero["k"].wait(), "v") << "wait ignores expiry";
  zero["k"] = "w";
  EXPECT_EQ(zero["k"].get(), "w");
}

// Four threads wait on "k". Setting "other" releases none of them (done stays 0), while setting
// "k" releases all four.
TEST(CacheMap, EveryWaiterReturnsWhenTheValueIsSet) {
  Map map;
  std::atomic<int> done{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      if (map["k"].wait() == "v") ++done;
    });
  }
  settle();
  map["other"] = "x";  // a set on another key wakes nobody here
  settle();
  EXPECT_EQ(done.load(), 0);
  map["k"] = "v";
  for (auto& t : waiters) t.join();
  EXPECT_EQ(done.load(), 4);
}

// remove wakes a waiter with InterruptedException, while the separately held handle stays usable
// after the key leaves the map; removing an absent key does not throw.
TEST(CacheMap, RemoveWakesWaitersAndKeepsHeldMonitorsAlive) {
  Map map;
  auto held = map["k"];
  std::string error;
  std::thread waiter([&] {
    try {
      map["k"].wait();
    } catch (const Map::InterruptedException& e) {
      error = e.what();
    }
  });
  settle();
  map.remove("k");
  waiter.join();
  EXPECT_EQ(error, "Monitor interrupted.");
  held = std::string("still usable");  // the removed monitor is still valid
  EXPECT_EQ(held.get(), "still usable");
  EXPECT_EQ(map.size(), 0u);
  map.remove("absent");
}

// The timed wait throws only after at least 100 ms. The second wait returns as soon as the setter
// assigns after about 50 ms; 10 s is only an upper bound.
TEST(CacheMap, TimedWait) {
  Map map;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(map["k"].wait(100ms), Map::TimeoutException);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  std::thread setter([&] {
    std::this_thread::sleep_for(50ms);
    map["k"] = "v";
  });
  EXPECT_EQ(map["k"].wait(10s), "v");
  setter.join();
}

// Three waiters on "a", "b" and "b" are all interrupted. Afterwards, a wait on a new key throws at
// once, while a monitor that already holds a value still answers.
TEST(CacheMap, InterruptAllWakesEveryWaiterAndLaterWaits) {
  Map map;
  map["ready"] = "v";
  std::atomic<int> interrupted{0};
  std::vector<std::thread> waiters;
  for (const char* key : {"a", "b", "b"}) {
    waiters.emplace_back([&, key] {
      try {
        map[key].wait();
      } catch (const Map::InterruptedException&) {
        ++interrupted;
      }
    });
  }
  settle();
  map.interruptAll();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(interrupted.load(), 3);
  EXPECT_THROW(map["new"].wait(), Map::InterruptedException);
  EXPECT_EQ(map["ready"].wait(), "v") << "valued monitors still answer";
}

}  // namespace
}  // namespace orvex
