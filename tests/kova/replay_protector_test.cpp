/*
 * Tests the per-key replay windows of ReplayProtector and the bare ReplayWindow it keeps for each
 * key. A window accepts each nonce once, as long as it lies within `size` of the highest nonce
 * seen. It reports a second use with one message and a nonce too far below the highest with
 * another. The tests also cover independent keys, per-sender windows that reset together, refusal
 * of sizes below one, concurrent checks of the same nonces, and merging a saved window into a live
 * one with absorb.
 */
#include "kova/replay_protector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kit_test_util.h"

namespace orvex::kova {
namespace {

using testing::errorOf;

// OK is the text errorOf is expected to give when the call throws nothing, while REPLAY and
// OUTSIDE are the two rejection messages, which the tests compare verbatim.
constexpr const char* OK = "<no exception>";
constexpr const char* REPLAY = "Nonce has already been used.";
constexpr const char* OUTSIDE = "Nonce is outside the range of the replay window.";

// One scripted check: the nonce to present and the outcome expected for it.
struct Step {
  unsigned long nonce;
  const char* outcome;
};

struct Case {
  const char* what;
  std::vector<Step> steps;
};

// With size 4 the window accepts the highest nonce seen and the three below it. After 0 to 4 the
// lowest acceptable nonce is 1, so 0 is OUTSIDE while 1 is a REPLAY. After a first 10, the nonces
// 7, 8 and 9 are still open once each, and 6 falls out.
TEST(ReplayWindowTest, SizeFourCases) {
  const std::vector<Case> cases = {
      {"in order, then each again",
       {{0, OK}, {1, OK}, {2, OK}, {3, OK}, {0, REPLAY}, {1, REPLAY}, {2, REPLAY}, {3, REPLAY}}},
      {"a fifth nonce pushes the first out",
       {{0, OK}, {1, OK}, {2, OK}, {3, OK}, {4, OK}, {0, OUTSIDE}, {1, REPLAY}, {4, REPLAY}}},
      {"a jump clears the window",
       {{10, OK},
        {7, OK},
        {8, OK},
        {9, OK},
        {7, REPLAY},
        {8, REPLAY},
        {9, REPLAY},
        {10, REPLAY},
        {6, OUTSIDE}}},
      {"out of order", {{2, OK}, {0, OK}, {1, OK}, {1, REPLAY}, {2, REPLAY}}},
      {"skipped nonces stay acceptable once",
       {{0, OK}, {3, OK}, {1, OK}, {2, OK}, {1, REPLAY}, {2, REPLAY}, {0, REPLAY}}},
      {"skipping clears slots left by older nonces",
       {{0, OK}, {1, OK}, {2, OK}, {3, OK}, {6, OK}, {4, OK}, {5, OK}, {3, REPLAY}, {2, OUTSIDE}}},
      {"the very first nonce zero", {{0, OK}, {0, REPLAY}}},
      {"rejected nonces change nothing",
       {{5, OK}, {1, OUTSIDE}, {5, REPLAY}, {4, OK}, {4, REPLAY}, {6, OK}}},
      {"the largest wire nonce",
       {{4294967295ul, OK}, {4294967295ul, REPLAY}, {4294967292ul, OK}, {4294967291ul, OUTSIDE}}},
  };
  // Each case gets a fresh window, so the steps of one case never affect another; the streamed
  // text names the case and step on failure.
  for (const auto& c : cases) {
    ReplayProtector::ReplayWindow window(4);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(errorOf([&] { window.check(Nonce(c.steps[i].nonce)); }), c.steps[i].outcome)
          << c.what << ", step " << i << " (nonce " << c.steps[i].nonce << ")";
    }
  }
}

// With highest nonce 4 and size 4, a second 4 is a replay, and 0 lies below the lowest acceptable
// nonce 1, so each rejection has its own exception type.
TEST(ReplayWindowTest, ExceptionTypes) {
  ReplayProtector protector(4);
  protector.check("k", Nonce(4));
  EXPECT_THROW(protector.check("k", Nonce(4)), ReplayProtector::ReplayException);
  EXPECT_THROW(protector.check("k", Nonce(0)), ReplayProtector::NonceOutsideReplayWindowException);
}

// Raising A to 9 leaves A accepting only 6 to 9, while B, still at 0, accepts 1 and rejects its
// own 0.
TEST(ReplayProtectorTest, WindowsOfDifferentKeysAreIndependent) {
  ReplayProtector protector(4);
  protector.check("A", Nonce(0));
  EXPECT_EQ(errorOf([&] { protector.check("B", Nonce(0)); }), OK);
  protector.check("A", Nonce(9));
  EXPECT_EQ(errorOf([&] { protector.check("B", Nonce(1)); }), OK);
  EXPECT_EQ(errorOf([&] { protector.check("A", Nonce(1)); }), OUTSIDE);
  EXPECT_EQ(errorOf([&] { protector.check("B", Nonce(0)); }), REPLAY);
}

// The third argument gives each sender its own window within a key, and resetting the key clears
// the windows of all its senders.
TEST(ReplayProtectorTest, SendersUnderOneKeyHaveTheirOwnWindowsAndResetTogether) {
  ReplayProtector protector(4);
  protector.check("A", Nonce(0), "eve");
  EXPECT_EQ(errorOf([&] { protector.check("A", Nonce(0), "alice"); }), OK);
  EXPECT_EQ(errorOf([&] { protector.check("A", Nonce(0), "alice"); }), REPLAY);
  EXPECT_EQ(errorOf([&] { protector.check("A", Nonce(0), "eve"); }), REPLAY);
  protector.reset("A");
  EXPECT_EQ(errorOf([&] { protector.check("A", Nonce(0), "alice"); }), OK);
  EXPECT_EQ(errorOf([&] { protector.check("A", Nonce(0), "eve"); }), OK);
}

TEST(ReplayProtectorTest, ResetAllOrOneKey) {
  ReplayProtector protector(4);
  for (const char* key : {"A", "B"}) {
    protector.check(key, Nonce(0));
    protector.check(key, Nonce(1));
  }
  protector.reset("A");
  // Resetting a key that has no window is expected not to throw.
  protector.reset("no window");
  EXPECT_EQ(errorOf([&] { protector.check("A", Nonce(0)); }), OK);
  EXPECT_EQ(errorOf([&] { protector.check("A", Nonce(1)); }), OK);
  EXPECT_EQ(errorOf([&] { protector.check("B", Nonce(1)); }), REPLAY);
  protector.reset();
  for (const char* key : {"A", "B"}) {
    EXPECT_EQ(errorOf([&] { protector.check(key, Nonce(0)); }), OK) << key;
    EXPECT_EQ(errorOf([&] { protector.check(key, Nonce(1)); }), OK) << key;
  }
}

TEST(ReplayProtectorTest, SizeBelowOneIsRefused) {
  EXPECT_EQ(errorOf([] { ReplayProtector(0); }), "Replay window size must be at least 1.");
  EXPECT_EQ(errorOf([] { ReplayProtector(-4); }), "Replay window size must be at least 1.");
  ReplayProtector single(1);
  single.check("k", Nonce(0));
  EXPECT_EQ(errorOf([&] { single.check("k", Nonce(0)); }), REPLAY);
  single.check("k", Nonce(1));
  EXPECT_EQ(errorOf([&] { single.check("k", Nonce(0)); }), OUTSIDE);
}

// Eight threads race through nonces 0 to 13 on one key. With size 64 nothing leaves the window, so
// only replays are caught, and exactly one thread must win each nonce, 14 acceptances in all.
TEST(ReplayProtectorTest, ConcurrentChecksOfOneMessageAcceptItOnce) {
  ReplayProtector protector(64);
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (unsigned long n = 0; n < 14; ++n) {
        try {
          protector.check("k", Nonce(n));
          ++accepted;
        } catch (const ReplayProtector::ReplayException&) {
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(accepted.load(), 14);
}

// A saved window merged into a live one: the result rejects whatever either
// rejected, whatever their sizes.
TEST(ReplayWindowTest, AbsorbRejectsWhatEitherRejected) {
  ReplayProtector::ReplayWindow live(8);
  live.check(Nonce(3));
  ReplayProtector::ReplayWindow saved(2);
  saved.check(Nonce(9));
  saved.check(Nonce(10));  // the small window now calls everything up to 8 too old
  live.absorb(saved);
  // live saw 3, and saved, holding 10 with size 2, covers only 9 and 10. The merge must therefore
  // reject 3 as used, 5 and 8 as too old for saved, and 9 and 10 as used, while 11 stays new.
  for (unsigned long n : {3ul, 5ul, 8ul, 9ul, 10ul}) {
    EXPECT_NE(errorOf([&] { live.check(Nonce(n)); }), OK) << n;
  }
  EXPECT_EQ(errorOf([&] { live.check(Nonce(11)); }), OK);

  // small keeps its own size 2 after absorbing big's highest nonce 5, so it accepts only 4 and 5.
  // The 1 it had accepted itself is then reported as outside rather than as a replay.
  ReplayProtector::ReplayWindow small(2);
  small.check(Nonce(1));
  ReplayProtector::ReplayWindow big(16);
  big.check(Nonce(0));
  big.check(Nonce(5));
  small.absorb(big);
  EXPECT_EQ(errorOf([&] { small.check(Nonce(4)); }), OK);
  EXPECT_EQ(errorOf([&] { small.check(Nonce(5)); }), REPLAY);
  EXPECT_EQ(errorOf([&] { small.check(Nonce(1)); }), OUTSIDE);
}

}  // namespace
}  // namespace orvex::kova
