#include "cryptobox/peer_window.h"

#include <gtest/gtest.h>

#include <string>

namespace orvex::cryptobox {
namespace {

using namespace std::chrono_literals;
using Clock = PeerWindow::Clock;

TEST(PeerWindow, RemembersOncePerPeerWithinItsBounds) {
  PeerWindow window(3, 5, 60s);
  const Clock::time_point t0 = Clock::now();
  EXPECT_TRUE(window.insert("a", "1", t0));
  EXPECT_FALSE(window.insert("a", "1", t0));  // seen
  EXPECT_TRUE(window.insert("b", "1", t0));   // another peer's item is its own
  EXPECT_TRUE(window.contains("a", "1", t0));

  // One peer flooding pushes out only its own oldest items.
  for (int i = 2; i <= 10; ++i) EXPECT_TRUE(window.insert("a", std::to_string(i), t0));
  EXPECT_EQ(window.size("a"), 3u);
  EXPECT_FALSE(window.contains("a", "7", t0));
  EXPECT_TRUE(window.contains("a", "8", t0));
  EXPECT_TRUE(window.contains("b", "1", t0));

  // The total bound takes the oldest of all.
  EXPECT_TRUE(window.insert("c", "1", t0 + 1s));
  EXPECT_TRUE(window.insert("d", "1", t0 + 2s));
  EXPECT_EQ(window.size(), 5u);
  EXPECT_TRUE(window.insert("e", "1", t0 + 3s));
  EXPECT_EQ(window.size(), 5u);
  EXPECT_FALSE(window.contains("b", "1", t0 + 3s));

  // Aged items are forgotten, and accepted again.
  EXPECT_TRUE(window.contains("e", "1", t0 + 62s));
  EXPECT_FALSE(window.contains("c", "1", t0 + 62s));
  EXPECT_EQ(window.size(), 1u);
  EXPECT_TRUE(window.insert("a", "10", t0 + 62s));
  window.evictAged(t0 + 200s);
  EXPECT_EQ(window.size(), 0u);
  EXPECT_EQ(window.size("a"), 0u);
}

}  // namespace
}  // namespace orvex::cryptobox
