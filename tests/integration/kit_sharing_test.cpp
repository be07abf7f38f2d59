// Key sharing between Kits over the real session layer: relaying received
// keys, forged answers and requests from a user with a valid identity, one
// request for a burst of messages under one missing key, and the key server
// asked once per peer, not once per fetched key.
#include <limits>

#include "integration/flaky_proxy.h"
#include "integration/kit_fixture.h"
#include "orvex/text.h"
#include "orvex/values.h"
#include "support/errors.h"
#include "support/log_capture.h"

namespace kova_test {
namespace {

using orvex::Values;
using orvex::kova::Message;

using KitSharingTest = KitIntegrationTest;

TEST_F(KitSharingTest, ReceivedKeysArePassedOnOnlyWithKeyRelay) {
  for (const bool relay : {false, true}) {
    SCOPED_TRACE(relay ? "relay on" : "relay off");
    const std::string bob = newUid();
    const std::string carol = newUid();
    Policy alicePolicy, bobPolicy, carolPolicy;
    auto aliceKit = kit(newUid(), alicePolicy);
    auto bobKit = kit(bob, bobPolicy, relay ? KitOptions().relay() : KitOptions());
    auto carolKit = kit(carol, carolPolicy);
    const std::string text = aliceKit->encryptMessage(Message("relayed", "", ""), "team");
    ASSERT_EQ(bobKit->decryptMessage(text).secretData(), "relayed");

    if (relay) {
      carolKit->queryForKey(bob, keyIDOf(text), 10000);
      EXPECT_EQ(carolKit->decryptMessage(text).secretData(), "relayed");
      // A received key has no namespace at the user who passes it on.
      EXPECT_EQ(bobPolicy.questions(), (std::vector<Policy::Question>{{carol, "", keyIDOf(text)}}));
    } else {
      EXPECT_THROW(carolKit->queryForKey(bob, keyIDOf(text), 1500),
                   orvex::kova::KeyWaitTimeoutException);
      EXPECT_EQ(bobPolicy.count(), 0u);
    }
    EXPECT_EQ(alicePolicy.count(keyIDOf(text)), 1u);  // Bob's request only
  }
}

// The same user on a second device (same UID, same identity files) opens
// what the first device encrypted: its request goes to its own UID, and the
// first device answers without asking its whitelist, which admits no one.
TEST_F(KitSharingTest, ASecondDeviceOfTheSameUserGetsItsKeys) {
  const std::string alice = newUid();
  Policy firstPolicy, secondPolicy;
  firstPolicy.admit = false;
  auto first = kit(alice, firstPolicy, KitOptions().limit(20000));
  auto second = kit(alice, secondPolicy, KitOptions().limit(20000));
  const std::string text = first->encryptMessage(Message("to myself", "", ""), "notes");
  EXPECT_EQ(second->decryptMessage(text).secretData(), "to myself");
  EXPECT_EQ(firstPolicy.count(), 0u);
}

// An answer as a user with a valid identity can make it: signed by `signer`
// over the data string of the given fields.
Values answer(orvex::cryptobox::Zizirazur& signer, const std::string& keyID,
              const std::string& sender, const std::string& key) {
  Values payload;
  payload["ACTION"] = "ACCESS_RESP";
  payload["VERSION"] = "0.5.0-draft1";
  payload["KEY_ID"] = keyID;
  payload["SENDER"] = sender;
  payload["KEY"] = key;
  payload["SIGNATURE"] =
      signer.sign(orvex::util::base64::encode("ACCESS_RESP0.5.0-draft1" + keyID + sender + key));
  return payload;
}

// Each fetched key is a request and a signed answer sealed with the
// long-term keys; the peer's key and certificate, once looked up, serve every
// later fetch for as long as the cache keeps them. The key server is reached
// through a forwarder that counts its connections.
TEST_F(KitSharingTest, FetchingKeysAsksTheKeyServerOncePerPeer) {
  for (const long expiration : {-1L, 3600L}) {
    SCOPED_TRACE("cache_expiration=" + std::to_string(expiration));
    const FlakyProxy counter(keyServer_->port(), 1, std::numeric_limits<std::size_t>::max(),
                             std::numeric_limits<std::size_t>::max());
    const KitOptions options = KitOptions().lookupsThrough(counter.port()).cacheFor(expiration);
    Policy alicePolicy, bobPolicy;
    auto aliceKit = kit(newUid(), alicePolicy, options);
    auto bobKit = kit(newUid(), bobPolicy, options);
    const int registrations = counter.links();
    ASSERT_EQ(registrations, 2);

    for (int key = 0; key < 6; ++key) {
      aliceKit->rekey("team");
      const std::string text =
          aliceKit->encryptMessage(Message("key " + std::to_string(key), "", ""), "team");
      ASSERT_EQ(bobKit->decryptMessage(text).secretData(), "key " + std::to_string(key));
      // Asked for, or given ahead: the whitelist was asked.
      EXPECT_GE(alicePolicy.count(keyIDOf(text)), 1u);
    }
    // Bob looked Alice up and Alice looked Bob up, once each.
    EXPECT_EQ(counter.links() - registrations, 2);
  }
}

TEST_F(KitSharingTest, ForgedAnswersAndRequestsChangeNothing) {
  const std::string alice = newUid();
  const std::string bob = newUid();
  const std::string mallory = newUid();
  Policy alicePolicy, bobPolicy;
  auto aliceKit = kit(alice, alicePolicy);
  auto bobKit = kit(bob, bobPolicy);
  auto malloryLink = session(mallory);
  const std::string first = aliceKit->encryptMessage(Message("first", "", ""), "team");
  ASSERT_EQ(bobKit->decryptMessage(first).secretData(), "first");
  const std::string keyID = keyIDOf(first);
  const std::string otherKey = orvex::util::base64::encode(std::string(32, 'm'));

  LogCapture log;
  // Mallory's own signed answer for the key ID Bob holds, and one that
  // claims to come from Alice.
  malloryLink->putUsingLongTermKeys(bob, answer(*malloryLink, keyID, mallory, otherKey), Values(),
                                    orvex::outbox::Inbox::NO_INBOX);
  malloryLink->putUsingLongTermKeys(bob, answer(*malloryLink, keyID, alice, otherKey), Values(),
                                    orvex::outbox::Inbox::NO_INBOX);
  // A request naming Bob, whom Alice's whitelist admits.
  Values request;
  request["ACTION"] = "ACCESS_REQ";
  request["VERSION"] = "0.5.0-draft1";
  request["KEY_ID"] = keyID;
  request["SENDER"] = bob;
  malloryLink->putUsingLongTermKeys(alice, request, Values(), orvex::outbox::Inbox::NO_INBOX);

  for (const std::string line :
       {"it was not asked for", "Dropping key response whose sender is not the user who sent it.",
        "Ignoring key request whose sender is not the user who sent it."}) {
    ASSERT_TRUE(awaitLogged(log, line)) << line << "\n" << loggedText(log);
  }
  EXPECT_EQ(alicePolicy.count(keyID), 1u);  // Bob's genuine request only
  // Bob still holds Alice's key: her next message opens.
  const std::string second = aliceKit->encryptMessage(Message("second", "", ""), "team");
  EXPECT_EQ(bobKit->decryptMessage(second).secretData(), "second");
}

TEST_F(KitSharingTest, AKeyPlantedBeforeTheMessageArrivesDoesNotLockItsReaderOut) {
  const std::string alice = newUid();
  const std::string bob = newUid();
  const std::string mallory = newUid();
  Policy alicePolicy, bobPolicy;
  auto aliceKit = kit(alice, alicePolicy);
  const KitOptions persistent = KitOptions().persist(dir_.file("bob.state"));
  auto bobKit = kit(bob, bobPolicy, persistent);
  auto malloryLink = session(mallory);
  const std::string first = aliceKit->encryptMessage(Message("first", "", ""), "team");

  // Mallory read the key ID off Alice's message on its way and answers a
  // question Bob never asked, with a key of her own; Bob restarts.
  LogCapture log;
  malloryLink->putUsingLongTermKeys(bob,
                                    answer(*malloryLink, keyIDOf(first), mallory,
                                           orvex::util::base64::encode(std::string(32, 'm'))),
                                    Values(), orvex::outbox::Inbox::NO_INBOX);
  ASSERT_TRUE(awaitLogged(log, "it was not asked for")) << loggedText(log);
  bobKit.reset();
  bobKit = kit(bob, bobPolicy, persistent);

  EXPECT_EQ(errorOf([&] { EXPECT_EQ(bobKit->decryptMessage(first).secretData(), "first"); }),
            "<no exception>");
  EXPECT_EQ(alicePolicy.count(keyIDOf(first)), 1u);
}

TEST_F(KitSharingTest, ABurstUnderOneMissingKeySendsOneRequest) {
  Policy alicePolicy, bobPolicy;
  auto alice = kit(newUid(), alicePolicy);
  auto bob = kit(newUid(), bobPolicy);
  std::vector<std::string> texts;
  for (int i = 0; i < 15; ++i) {
    texts.push_back(alice->encryptMessage(Message(std::to_string(i), "", ""), "team"));
  }
  Outcomes outcomes;
  for (int i = 0; i < 50; ++i) {
    bob->decryptMessage(texts[static_cast<std::size_t>(i % 15)], outcomes.success(),
                        outcomes.failure());
  }
  ASSERT_TRUE(outcomes.await(50));
  EXPECT_EQ(outcomes.successes().size(), 15u);
  EXPECT_EQ(outcomes.errors(), std::vector<std::string>(35, "Nonce has already been used."));
  EXPECT_EQ(alicePolicy.count(keyIDOf(texts[0])), 1u);
}

}  // namespace
}  // namespace kova_test
