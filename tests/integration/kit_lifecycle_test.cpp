// A Kit's life over the real session layer: restarts from its state file or
// a saved stream, and destruction while calls wait for keys.
#include <array>
#include <set>
#include <sstream>
#include <tuple>

#include "integration/kit_fixture.h"
#include "support/errors.h"

namespace kova_test {
namespace {

using orvex::kova::Message;

using KitLifecycleTest = KitIntegrationTest;

TEST_F(KitLifecycleTest, ARestartedKitRejectsReplaysAndKeepsItsKeys) {
  const std::string bob = newUid();
  Policy alicePolicy, bobPolicy;
  auto alice = kit(newUid(), alicePolicy);
  std::vector<std::string> texts;
  for (int i = 0; i < 4; ++i) {
    texts.push_back(alice->encryptMessage(Message(std::to_string(i), "", ""), "team"));
  }
  const KitOptions persistent = KitOptions().persist(dir_.file("bob.state"));

  auto bobKit = kit(bob, bobPolicy, persistent);
  ASSERT_EQ(bobKit->decryptMessage(texts[0]).secretData(), "0");
  const std::string own = bobKit->encryptMessage(Message("own", "", ""), "mine");
  const std::string password(32, 'p');
  std::stringstream saved;
  bobKit->save(saved, password);
  bobKit.reset();
  ASSERT_EQ(alicePolicy.count(keyIDOf(texts[0])), 1u);

  // Restarted from persistence_path.
  bobKit = kit(bob, bobPolicy, persistent);
  EXPECT_EQ(errorOf<orvex::kova::ReplayException>([&] { bobKit->decryptMessage(texts[0]); }),
            "Nonce has already been used.");
  EXPECT_EQ(bobKit->decryptMessage(texts[1]).secretData(), "1");
  const std::string next = bobKit->encryptMessage(Message("next", "", ""), "mine");
  EXPECT_NE(keyIDOf(next), keyIDOf(own));
  EXPECT_EQ(nonceOf(next), "AAAAAA==");
  bobKit.reset();

  // Restored from the saved stream by a Kit without a state file.
  bobKit = kit(bob, bobPolicy);
  bobKit->load(saved, password);
  EXPECT_EQ(errorOf<orvex::kova::ReplayException>([&] { bobKit->decryptMessage(texts[0]); }),
            "Nonce has already been used.");
  EXPECT_EQ(bobKit->decryptMessage(texts[2]).secretData(), "2");
  const std::string again = bobKit->encryptMessage(Message("again", "", ""), "mine");
  EXPECT_NE(keyIDOf(again), keyIDOf(own));
  EXPECT_EQ(nonceOf(again), "AAAAAA==");

  // No restart had to ask Alice for her key again.
  EXPECT_EQ(alicePolicy.count(keyIDOf(texts[0])), 1u);
}

// A restarted Kit resumes at the message service where it stopped: the key
// requests it answered in its earlier run are not delivered, and answered,
// again.
TEST_F(KitLifecycleTest, ARestartedKitAnswersNoOldRequests) {
  const std::string alice = newUid();
  const KitOptions persistent = KitOptions().persist(dir_.file("alice.state"));
  // One whitelist per run of Alice's Kit, made before the Kits that ask it.
  std::array<Policy, 3> runs;
  Policy bobPolicy;
  auto aliceKit = kit(alice, runs[0], persistent);
  auto bobKit = kit(newUid(), bobPolicy);
  for (int i = 0; i < 3; ++i) {
    // A namespace of its own for each text: Bob gets every key by asking for
    // it (never given ahead while he asks), so each of his requests reaches
    // this run of Alice's Kit before his decryption ends.
    const std::string text =
        aliceKit->encryptMessage(Message("old", "", ""), "old" + std::to_string(i));
    ASSERT_EQ(bobKit->decryptMessage(text).secretData(), "old");
    EXPECT_EQ(runs[0].count(keyIDOf(text)), 1u);
  }
  aliceKit.reset();

  std::set<std::string> earlier;  // keys the whitelist was asked about in a run before
  for (std::size_t run = 1; run < runs.size(); ++run) {
    SCOPED_TRACE("restart " + std::to_string(run));
    for (const Policy::Question& question : runs[run - 1].questions()) {
      earlier.insert(std::get<2>(question));
    }
    aliceKit = kit(alice, runs[run], persistent);
    // A fresh key, which Bob does not hold and must ask for.
    aliceKit->rekey("team");
    const std::string text = aliceKit->encryptMessage(Message("new", "", ""), "team");
    ASSERT_EQ(bobKit->decryptMessage(text).secretData(), "new");
    // Bob's request, and the next key given ahead with its answer.
    EXPECT_TRUE(runs[run].awaitQuestions(2));
    aliceKit.reset();
    EXPECT_EQ(runs[run].count(keyIDOf(text)), 1u);
    for (const Policy::Question& question : runs[run].questions()) {
      EXPECT_EQ(earlier.count(std::get<2>(question)), 0u)
          << "asked again about " << std::get<2>(question);
    }
  }
}

TEST_F(KitLifecycleTest, DestroyingAKitWithWaitingDecryptionsEndsThemPromptly) {
  Policy alicePolicy, bobPolicy;
  auto alice = kit(newUid(), alicePolicy);
  auto bob = kit(newUid(), bobPolicy, KitOptions().limit(0));
  alicePolicy.admit = false;
  alicePolicy.stall = true;
  const std::string text = alice->encryptMessage(Message("never", "", ""), "team");

  Outcomes outcomes;
  for (int i = 0; i < 100; ++i) bob->decryptMessage(text, outcomes.success(), outcomes.failure());
  // Alice's whitelist holds the question (no answer, no refusal): the waits
  // can only end by the destructor.
  ASSERT_TRUE(alicePolicy.awaitQuestions(1));

  const auto start = std::chrono::steady_clock::now();
  bob.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(outcomes.errors(), std::vector<std::string>(100, "Monitor interrupted."));
  EXPECT_TRUE(outcomes.successes().empty());
  alicePolicy.release();
}

}  // namespace
}  // namespace kova_test
