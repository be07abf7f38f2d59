#include "cryptobox/peer_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <utility>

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

// Items are remembered by a keyed digest of (peer, item): pairs that differ
// only in where the peer's name ends, or in bytes a text would end at, stay
// apart.
TEST(PeerWindow, KeepsPairsThatShareTheirBytesApart) {
  PeerWindow window(8, 64, 60s);
  const std::string nul("a\0b", 3);
  const std::pair<std::string, std::string> pairs[] = {
      {"ab", "c"}, {"a", "bc"}, {"", "abc"}, {"abc", ""}, {"a", nul}, {"a", "a"}, {"b", "a"},
  };
  for (const auto& [peer, item] : pairs) EXPECT_TRUE(window.insert(peer, item)) << peer << "/" << item;
  for (const auto& [peer, item] : pairs) EXPECT_FALSE(window.insert(peer, item)) << peer << "/" << item;
  EXPECT_FALSE(window.contains("a", std::string("a\0c", 3)));
  EXPECT_FALSE(window.contains("a", "b"));
}

// Against a plain list of (peer, item): the same answers, sizes and
// evictions over random traffic of a few peers, with both bounds hit often.
TEST(PeerWindow, AnswersLikeAPlainListOfPairs) {
  constexpr std::size_t perPeer = 4, total = 10;
  PeerWindow window(perPeer, total, 60s);
  std::deque<std::pair<std::string, std::string>> model;  // oldest first
  const auto count = [&](const std::string& peer) {
    return static_cast<std::size_t>(
        std::count_if(model.begin(), model.end(), [&](const auto& e) { return e.first == peer; }));
  };
  std::mt19937 random(7);
  const Clock::time_point t0 = Clock::now();
  for (int step = 0; step < 5000; ++step) {
    const std::string peer = "peer" + std::to_string(random() % 5);
    const std::string item = std::to_string(random() % 12);
    const bool known = std::find(model.begin(), model.end(), std::make_pair(peer, item)) != model.end();
    ASSERT_EQ(window.contains(peer, item, t0), known) << step;
    ASSERT_EQ(window.insert(peer, item, t0), !known) << step;
    if (!known) {
      if (count(peer) >= perPeer) {
        model.erase(std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == peer; }));
      }
      if (model.size() >= total) model.pop_front();
      model.emplace_back(peer, item);
    }
    ASSERT_EQ(window.size(), model.size()) << step;
    ASSERT_EQ(window.size(peer), count(peer)) << step;
  }
}

// A peer's name goes with its last item, so peers that come and go (one
// item each, many more peers than the window holds) do not pile up, whether
// their items go by the total bound or by age.
TEST(PeerWindow, ForgetsAPeerWithItsLastItem) {
  PeerWindow window(2, 8, 60s);
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(window.insert("peer" + std::to_string(i), "x", t0));
  EXPECT_EQ(window.size(), 8u);
  EXPECT_EQ(window.peers(), 8u);
  EXPECT_EQ(window.size("peer991"), 0u);
  EXPECT_EQ(window.size("peer992"), 1u);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(window.insert("busy", std::to_string(i), t0 + 10s));
  EXPECT_EQ(window.size("busy"), 2u);
  EXPECT_EQ(window.peers(), 7u);  // two old peers went by the total bound, then its own
  window.evictAged(t0 + 61s);
  EXPECT_EQ(window.peers(), 1u);
  window.evictAged(t0 + 70s);
  EXPECT_EQ(window.peers(), 0u);
  EXPECT_EQ(window.size(), 0u);
}

// Distinct items never look remembered: a full long-term window and as many
// fresh random nonces again.
TEST(PeerWindow, FreshItemsAreNotTakenForReplays) {
  PeerWindow window(1024, 16384, 3600s);
  std::mt19937_64 random(11);
  const auto nonce = [&] {
    std::string item(16, '\0');
    for (char& c : item) c = static_cast<char>(random());
    return item;
  };
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < 16384; ++i) ASSERT_TRUE(window.insert("peer" + std::to_string(i % 100), nonce(), t0));
  for (int i = 0; i < 16384; ++i) ASSERT_FALSE(window.contains("peer" + std::to_string(i % 100), nonce(), t0));
}

}  // namespace
}  // namespace orvex::cryptobox
