// Protected messages between Kits over kova-relay and kova-keyserver: key
// fetching, the limits of key waits, nonces and rekeying, replays and
// tampering, and the asynchronous forms.
#include <future>
#include <vector>
#include <mutex>
#include <functional>

#include "integration/kit_fixture.h"
#include "orvex/text.h"
#include "support/errors.h"

namespace kova_test {
namespace {

using orvex::kova::KovaKit;
using orvex::kova::Message;

const std::string BAD_SIGNATURE = "Message signature could not be verified.";

using KitExchangeTest = KitIntegrationTest;

TEST_F(KitExchangeTest, BobFetchesAlicesKeyAndHerWhitelistIsAsked) {
  const std::string alice = newUid();
  const std::string bob = newUid();
  Policy alicePolicy, bobPolicy;
  auto aliceKit = kit(alice, alicePolicy);
  auto bobKit = kit(bob, bobPolicy);
  EXPECT_EQ(aliceKit->getUID(), alice);

  const std::string text = aliceKit->encryptMessage(Message("secret", "signed", "free"), "team");
  const Message opened = bobKit->decryptMessage(text);
  EXPECT_EQ(opened.secretData(), "secret");
  EXPECT_EQ(opened.immutableData(), "signed");
  EXPECT_EQ(opened.mutableData(), "free");
  EXPECT_EQ(alicePolicy.questions().front(), (Policy::Question{bob, "team", keyIDOf(text)}));

  // The key is held now: the next message under it needs no request.
  const std::string next = aliceKit->encryptMessage(Message("next", "", ""), "team");
  EXPECT_EQ(bobKit->decryptMessage(next).secretData(), "next");
  EXPECT_EQ(alicePolicy.count(keyIDOf(text)), 1u);
}

TEST_F(KitExchangeTest, MissingKeysFailClearlyWhenRefusedUnansweredOrNotAsked) {
  Policy alicePolicy, bobPolicy, carolPolicy, davePolicy;
  auto alice = kit(newUid(), alicePolicy);
  auto bob = kit(newUid(), bobPolicy, KitOptions().limit(30000));
  auto carol = kit(newUid(), carolPolicy, KitOptions().noQuery());
  auto dave = kit(newUid(), davePolicy, KitOptions().limit(1500));
  alicePolicy.admit = false;
  const std::string text = alice->encryptMessage(Message("secret", "", ""), "team");

  // Alice's whitelist says no, and her Kit says so: Bob does not wait out
  // his limit.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(errorOf<orvex::kova::KeyRefusedException>([&] { bob->decryptMessage(text); }),
            alice->getUID() + " refused to give key " + keyIDOf(text) +
                " to this user: its whitelist does not admit this user.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(alicePolicy.count(), 1u);
  // Asked again at once, the refusal stands without a new request.
  EXPECT_THROW(bob->decryptMessage(text), orvex::kova::KeyRefusedException);
  EXPECT_EQ(alicePolicy.count(), 1u);

  EXPECT_EQ(errorOf<orvex::NoSuchElementException>([&] { carol->decryptMessage(text); }),
            "Key not in cache. Automatic key query is not enabled.");

  // A holder that is gone cannot answer: the wait ends at its limit.
  alice->close();
  start = std::chrono::steady_clock::now();
  const std::string timedOut =
      errorOf<orvex::kova::KeyWaitTimeoutException>([&] { dave->decryptMessage(text); });
  EXPECT_EQ(timedOut.rfind("Key not received within 1500 ms. Its holder did not answer", 0), 0u)
      << timedOut;
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(alicePolicy.count(), 1u);
}

// Each failure an application meets while fetching a key names its cause by
// class and arrives well before automatic_query_timeout (30 s here).
TEST_F(KitExchangeTest, FailuresNameTheirCauseWellBeforeTheLimit) {
  const auto quickly = [](const std::function<void()>& call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::steady_clock::now() - start < std::chrono::seconds(10);
  };
  Policy alicePolicy, bobPolicy, evePolicy, carolPolicy;
  auto alice = kit(newUid(), alicePolicy, KitOptions().limit(30000));
  auto bob = kit(newUid(), bobPolicy, KitOptions().limit(30000));
  const std::string text = alice->encryptMessage(Message("secret", "", ""), "team");

  // The sender names a user the key server does not know.
  std::string error;
  EXPECT_TRUE(quickly([&] {
    error = errorOf<orvex::UnknownUserException>(
        [&] { bob->decryptMessage(withMember(text, "SENDER", newUid())); });
  }));
  EXPECT_EQ(error.rfind("The key server knows no user ~", 0), 0u) << error;

  // An application whose API key pair the message service does not know.
  auto eve = kit(newUid(), evePolicy, KitOptions().limit(30000).unknownApiKeys());
  EXPECT_TRUE(quickly([&] {
    error = errorOf<orvex::MessageServiceAccessException>([&] { eve->decryptMessage(text); });
  }));
  EXPECT_NE(error.find("bad access"), std::string::npos) << error;
  EXPECT_EQ(eve->linkStatus().state, orvex::LinkState::REFUSED);

  // The message service is down.
  std::vector<orvex::LinkStatus> told;
  std::mutex toldMutex;
  bob->setLinkListener([&](const orvex::LinkStatus& status) {
    std::lock_guard<std::mutex> guard(toldMutex);
    told.push_back(status);
  });
  EXPECT_EQ(bob->linkStatus().state, orvex::LinkState::CONNECTED);
  relay_->stop();
  EXPECT_TRUE(eventually([&] { return bob->linkStatus().state == orvex::LinkState::DOWN; }));
  EXPECT_TRUE(quickly([&] {
    error = errorOf<orvex::MessageServiceUnreachableException>([&] { bob->decryptMessage(text); });
  }));
  EXPECT_NE(error.find("Could not connect to 127.0.0.1:"), std::string::npos) << error;
  {
    std::lock_guard<std::mutex> guard(toldMutex);
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back().state, orvex::LinkState::DOWN);
  }
  relay_->start();
  EXPECT_TRUE(eventually([&] { return bob->linkStatus().state == orvex::LinkState::CONNECTED; },
                         std::chrono::seconds(20)));
  bob->setLinkListener(nullptr);

  // The key server is down: a sender Carol has never looked up cannot be.
  auto carol = kit(newUid(), carolPolicy, KitOptions().limit(30000));
  keyServer_.reset();
  EXPECT_TRUE(quickly([&] {
    error = errorOf<orvex::KeyServerUnreachableException>([&] { carol->decryptMessage(text); });
  }));
  EXPECT_EQ(error.rfind("The key server at https://127.0.0.1:", 0), 0u) << error;
}

TEST_F(KitExchangeTest, APreSharedKeyOpensWithoutARequest) {
  const std::string carol = newUid();
  Policy alicePolicy, carolPolicy;
  auto aliceKit = kit(newUid(), alicePolicy);
  auto carolKit = kit(carol, carolPolicy, KitOptions().noQuery());
  // Carol fetched a key of Alice's before: she takes keys Alice gives her
  // unasked (a user who never fetched from Alice would not).
  const std::string before = aliceKit->encryptMessage(Message("before", "", ""), "other");
  carolKit->queryForKey(aliceKit->getUID(), keyIDOf(before), 10000);
  ASSERT_EQ(carolKit->decryptMessage(before).secretData(), "before");
  const std::string text = aliceKit->encryptMessage(Message("shared ahead", "", ""), "team");

  aliceKit->preShareKey(carol, keyIDOf(text));
  EXPECT_EQ(alicePolicy.questions().back(), (Policy::Question{carol, "team", keyIDOf(text)}));
  // Without automatic query a decryption only succeeds once the key is in.
  std::string opened;
  EXPECT_TRUE(eventually([&] {
    try {
      opened = carolKit->decryptMessage(text).secretData();
      return true;
    } catch (const orvex::NoSuchElementException&) {
      return false;
    }
  }));
  EXPECT_EQ(opened, "shared ahead");
  EXPECT_EQ(alicePolicy.count(keyIDOf(text)), 1u);

  alicePolicy.admit = false;
  EXPECT_EQ(errorOf<orvex::kova::KeySharingException>(
                [&] { aliceKit->preShareKey(carol, keyIDOf(text)); }),
            "Whitelist forbids sharing of key: " + keyIDOf(text) + ".");
  EXPECT_EQ(errorOf<orvex::kova::KeySharingException>(
                [&] { aliceKit->preShareKey(carol, "AAAAAAAAAAA="); }),
            "Key: AAAAAAAAAAA= does not exist in cache");
}

TEST_F(KitExchangeTest, FifteenMessagesPerKeyThenRekey) {
  Policy policy;
  auto alice = kit(newUid(), policy);
  std::string keyID;
  for (int i = 0; i < 15; ++i) {
    const std::string text = alice->encryptMessage(Message(std::to_string(i), "", ""), "team");
    if (i == 0) keyID = keyIDOf(text);
    EXPECT_EQ(keyIDOf(text), keyID);
    EXPECT_EQ(orvex::util::base64::decode(nonceOf(text)),
              std::string(1, static_cast<char>(i)) + std::string(3, '\0'));
  }
  EXPECT_EQ(errorOf<orvex::kova::NonceExpiredException>(
                [&] { alice->encryptMessage(Message("16th", "", ""), "team"); }),
            "Nonces longer than 4 bytes not allowed. Key has now expired");

  alice->rekey("team");
  const std::string text = alice->encryptMessage(Message("fresh", "", ""), "team");
  EXPECT_NE(keyIDOf(text), keyID);
  EXPECT_EQ(nonceOf(text), "AAAAAA==");
}

TEST_F(KitExchangeTest, ReplaysAndTamperingAreCaughtWithoutBlockingTheGenuineText) {
  Policy alicePolicy, bobPolicy;
  auto alice = kit(newUid(), alicePolicy);
  auto bob = kit(newUid(), bobPolicy);

  const std::string first = alice->encryptMessage(Message("first", "ip", "mutable"), "team");
  EXPECT_EQ(bob->decryptMessage(first).secretData(), "first");
  EXPECT_EQ(errorOf<orvex::kova::ReplayException>([&] { bob->decryptMessage(first); }),
            "Nonce has already been used.");

  const std::string second = alice->encryptMessage(Message("second", "ip", "mutable"), "team");
  const Message altered = bob->decryptMessage(withMember(second, "MUTABLE", "mutablE"));
  EXPECT_EQ(altered.secretData(), "second");
  EXPECT_EQ(altered.mutableData(), "mutablE");

  const std::string third = alice->encryptMessage(Message("third", "ip", "mutable"), "team");
  EXPECT_EQ(errorOf([&] { bob->decryptMessage(withMember(third, "INTEGRITY_PROTECTED", "iP")); }),
            BAD_SIGNATURE);
  EXPECT_EQ(bob->decryptMessage(third).secretData(), "third");
}

TEST_F(KitExchangeTest, AsynchronousFailuresReachOnError) {
  Policy policy;
  auto alice = kit(newUid(), policy);

  std::promise<std::string> parseError;
  std::atomic<int> successes{0};
  alice->decryptMessage(
      "{\"ACTION\": ", [&](const Message&) { ++successes; },
      [&](const orvex::Exception& e) { parseError.set_value(e.what()); });
  const std::string message = parseError.get_future().get();
  EXPECT_EQ(message.rfind("Could not parse JSON: ", 0), 0u) << message;
  EXPECT_EQ(successes.load(), 0);

  std::promise<std::string> encrypted;
  alice->encryptMessage(
      Message("x", "", ""), "team", [&](const std::string& text) { encrypted.set_value(text); },
      [&](const orvex::Exception& e) { encrypted.set_value(std::string("error: ") + e.what()); });
  const std::string text = encrypted.get_future().get();

  std::promise<std::string> thrown;
  alice->decryptMessage(
      text, [](const Message&) { throw orvex::IllegalStateException("application failed"); },
      [&](const orvex::Exception& e) { thrown.set_value(e.what()); });
  EXPECT_EQ(thrown.get_future().get(), "application failed");
}

// Decryptions that wait (here for a message service that is down, as they
// would for a slow key server) hold the threads they run on; an asynchronous
// encryption waits for nothing on the network and must not queue behind them.
TEST_F(KitExchangeTest, AsynchronousEncryptionsDoNotQueueBehindWaitingDecryptions) {
  Policy alicePolicy, bobPolicy;
  auto alice = kit(newUid(), alicePolicy);
  auto bob = kit(newUid(), bobPolicy);
  // Bob learns Alice's certificate first, so that below he waits only for
  // the link.
  ASSERT_EQ(bob->decryptMessage(alice->encryptMessage(Message("hello", "", ""), "warm-up"))
                .secretData(),
            "hello");
  std::vector<std::string> texts;
  for (int i = 0; i < 8; ++i) {
    texts.push_back(alice->encryptMessage(Message("m" + std::to_string(i), "", ""), "team"));
  }
  relay_->stop();
  ASSERT_TRUE(eventually([&] { return bob->linkStatus().state == orvex::LinkState::DOWN; }));

  Outcomes decryptions;
  for (const std::string& text : texts) {
    bob->decryptMessage(text, decryptions.success(), decryptions.failure());
  }
  std::promise<std::string> encrypted;
  bob->encryptMessage(
      Message("reply", "", ""), "team", [&](const std::string& text) { encrypted.set_value(text); },
      [&](const orvex::Exception& e) { encrypted.set_value(std::string("error: ") + e.what()); });
  std::future<std::string> reply = encrypted.get_future();
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(reply.get().rfind("error: ", 0), std::string::npos);
  // Encrypted while every decryption still waited for the link.
  EXPECT_TRUE(decryptions.errors().empty());

  ASSERT_TRUE(decryptions.await(texts.size()));
  EXPECT_TRUE(decryptions.successes().empty());
  for (const std::string& error : decryptions.errors()) {
    EXPECT_NE(error.find("the message service"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace kova_test
