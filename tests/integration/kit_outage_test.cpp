// Kits while a server they depend on stops answering: the message service's
// store (Redis frozen with SIGSTOP) and the key server.
#include <signal.h>

#include <regex>
#include <thread>

#include "integration/kit_fixture.h"
#include "support/log_capture.h"
#include "support/redis_server.h"

namespace kova_test {
namespace {

using orvex::kova::Message;

const std::string REQUEST_NOT_STORED = "was not stored by the message service";

// The relay keeps its records in a Redis of the test's, so that the test
// can freeze the store while the relay itself stays up.
class KitStoreOutageTest : public KitIntegrationTest {
 protected:
  void SetUp() override {
    KitIntegrationTest::SetUp();
    relay_ = std::make_unique<RelayHarness>(redis_);
  }

  void freezeStore() { ASSERT_EQ(::kill(redis_.pid(), SIGSTOP), 0); }
  void thawStore() { ::kill(redis_.pid(), SIGCONT); }

  void TearDown() override { thawStore(); }

  // Alice and Bob, who know each other's certificates already (so that only
  // the key request and its answer cross the outage), and a text of Alice's
  // under a key Bob lacks. Bob waits `limit` ms for keys.
  void aliceAndBob(long limit) {
    alice_ = kit(newUid(), alicePolicy_);
    bob_ = kit(newUid(), bobPolicy_, KitOptions().limit(limit));
    ASSERT_EQ(
        alice_->decryptMessage(bob_->encryptMessage(Message("hi", "", ""), "bob")).secretData(),
        "hi");
    text_ = alice_->encryptMessage(Message("secret", "", ""), "team");
  }

  RedisServer redis_;
  Policy alicePolicy_, bobPolicy_;
  std::unique_ptr<orvex::kova::KovaKit> alice_, bob_;
  std::string text_;
};

// Decryptions wait for a key while the store is unavailable for a few
// seconds: the key request the relay refused is sent again, and each
// decryption succeeds once the store is back, within its wait. The refusal
// is logged once per wait.
TEST_F(KitStoreOutageTest, AKeyRequestTheStoreRefusedIsSentAgainWhileTheWaitLasts) {
  ASSERT_NO_FATAL_FAILURE(aliceAndBob(40000));

  LogCapture log;
  freezeStore();
  Outcomes outcomes;
  bob_->decryptMessage(text_, outcomes.success(), outcomes.failure());
  // Long enough for the relay to give up on the store (2 s) at least once.
  ASSERT_TRUE(awaitLogged(log, REQUEST_NOT_STORED, 1, std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  thawStore();

  ASSERT_TRUE(outcomes.await(1));
  EXPECT_EQ(outcomes.successes(), std::vector<std::string>{"secret"});
  EXPECT_TRUE(outcomes.errors().empty()) << outcomes.errors().front();
  const std::string lines = loggedText(log);
  const std::regex warning("Key request for key \\S+ to " + std::string("~[0-9a-f]{40} ") +
                           REQUEST_NOT_STORED);
  EXPECT_EQ(std::distance(std::sregex_iterator(lines.begin(), lines.end(), warning),
                          std::sregex_iterator()),
            1)
      << lines;
}

// A wait that ends while the store is still away says that the message
// service refused the request, not that the holder did not answer.
TEST_F(KitStoreOutageTest, AWaitThatEndsBeforeTheStoreReturnsSaysTheServiceRefused) {
  ASSERT_NO_FATAL_FAILURE(aliceAndBob(7000));

  freezeStore();
  Outcomes outcomes;
  bob_->decryptMessage(text_, outcomes.success(), outcomes.failure());
  ASSERT_TRUE(outcomes.await(1));
  thawStore();
  ASSERT_EQ(outcomes.errors().size(), 1u);
  EXPECT_NE(outcomes.errors().front().find("The message service refused to store the key request"),
            std::string::npos)
      << outcomes.errors().front();
}

}  // namespace
}  // namespace kova_test
