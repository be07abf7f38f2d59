#include "kova/key_sharer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <tuple>

#include "fake_network.h"
#include "kit_test_util.h"
#include "kova/constants.h"
#include "kova/kit_configuration.h"
#include "kova/signed_response.h"
#include "kova/task_pool.h"
#include "orvex/text.h"
#include "support/log_capture.h"

namespace orvex::kova {
namespace {

using testing::errorOf;
using testing::FakeNetwork;

const std::string ALICE = testing::uid('a');
const std::string BOB = testing::uid('b');
const std::string CAROL = testing::uid('c');

PropertyStore settings(bool keyRelay) {
  PropertyStore store;
  store.set(KEY_RELAY_ENABLED, keyRelay ? "true" : "false");
  return store;
}

std::string base64(const std::string& bytes) { return orvex::util::base64::encode(bytes); }

// One user of the network: a key cache, a whitelist that records what it is
// asked and answers `admit`, and a key sharer answering on a task pool.
struct User {
  using Question = std::tuple<std::string, std::string, std::string>;  // uid, ns, key ID

  User(FakeNetwork& network, const std::string& uid, bool keyRelay = false)
      : peer(network.join(uid)),
        sharer(
            *peer, cache,
            Whitelist(
                [this](const std::string& who, const std::string& ns, const std::string& id) {
                  std::lock_guard<std::mutex> guard(lock);
                  questions.emplace_back(who, ns, id);
                  return admit.load();
                },
                nullptr),
            settings(keyRelay), [this](std::function<void()> task) { pool.post(task); },
            [this](const std::string& keyID, const std::string&) {
              std::lock_guard<std::mutex> guard(lock);
              stored.push_back(keyID);
            },
            nullptr,
            [this](std::chrono::milliseconds delay, std::function<void()> task) {
              pool.postAfter(delay, std::move(task));
            }) {}

  ~User() {
    peer->close();
    pool.join();
  }

  std::vector<Question> asked() {
    std::lock_guard<std::mutex> guard(lock);
    return questions;
  }

  std::vector<std::string> storedKeys() {
    std::lock_guard<std::mutex> guard(lock);
    return stored;
  }

  std::optional<std::string> keyBytes(const std::string& keyID) {
    const auto key = cache.findKey(keyID);
    return key ? std::optional<std::string>(key->key()) : std::nullopt;
  }

  std::mutex lock;
  std::vector<Question> questions;  // guarded by lock
  std::vector<std::string> stored;  // guarded by lock
  std::atomic<bool> admit{true};
  SymKeyCache cache;
  TaskPool pool{1};  // one thread: tasks run in order, so settle() can drain it
  std::unique_ptr<PeerLink> peer;
  KeySharer sharer;
};

// Runs until the network is quiet: deliveries, then the answers they start
// (and the next keys, given a moment after), then the deliveries of those.
void settle(FakeNetwork& network, std::initializer_list<User*> users) {
  for (int round = 0; round < 3; ++round) {
    network.settle();
    for (User* user : users) {
      std::promise<void> drained;
      // Due after any next key made before it is due.
      user->pool.postAfter(KeySharer::NEXT_KEY_DELAY + std::chrono::milliseconds(1),
                           [&] { drained.set_value(); });
      drained.get_future().wait();
    }
  }
}

Values request(const std::string& keyID, const std::string& sender) {
  Values payload;
  payload["ACTION"] = "ACCESS_REQ";
  payload["VERSION"] = "0.5.0-draft1";
  payload["KEY_ID"] = keyID;
  payload["SENDER"] = sender;
  return payload;
}

Values metadata(const std::string& from, const std::string& to) {
  Values options;
  options["from"] = from;
  options["to"] = to;
  return options;
}

Values answer(const std::string& keyID, const std::string& signer, const std::string& key) {
  return FakeNetwork::signedAnswer(keyID, signer, key);
}

TEST(KeySharerFilter, AcceptsOnlyKeySharingRecordsAddressedToThisUser) {
  FakeNetwork network;
  User alice(network, ALICE);
  struct Case {
    const char* what;
    std::function<void(Values&, Values&)> change;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"a request", [](Values&, Values&) {}, true},
      {"an answer", [](Values& p, Values&) { p["ACTION"] = "ACCESS_RESP"; }, true},
      {"a protected message", [](Values& p, Values&) { p["ACTION"] = "SYM_MSG"; }, false},
      {"another version", [](Values& p, Values&) { p["VERSION"] = "0.5.0-draft2"; }, false},
      {"a numeric version", [](Values& p, Values&) { p["VERSION"] = 5; }, false},
      {"no action", [](Values& p, Values&) { p.removeMember("ACTION"); }, false},
      {"addressed to another user", [](Values&, Values& o) { o["to"] = BOB; }, false},
      {"no recipient", [](Values&, Values& o) { o.removeMember("to"); }, false},
      {"a numeric recipient", [](Values&, Values& o) { o["to"] = 1; }, false},
  };
  for (const Case& c : cases) {
    Values payload = request("AQIDBAUGBwg=", BOB);
    Values options = metadata(BOB, ALICE);
    c.change(payload, options);
    EXPECT_EQ(alice.sharer.filterMessage(payload, options), c.accepted) << c.what;
  }
}

TEST(KeySharer, AnswersAnAdmittedRequestWithTheSignedKey) {
  FakeNetwork network;
  User alice(network, ALICE);
  User bob(network, BOB);
  const std::string keyID = alice.cache.getCurrentKeyID("team");

  bob.sharer.requestKey(keyID, ALICE);
  settle(network, {&alice, &bob});

  // Bob is given the namespace's next key too (see PreShare).
  const std::string next = alice.cache.prepareNextKey("team")->first;
  EXPECT_EQ(alice.asked(), (std::vector<User::Question>{{BOB, "team", keyID}, {BOB, "team", next}}));
  EXPECT_EQ(bob.keyBytes(keyID), alice.keyBytes(keyID));
  EXPECT_TRUE(bob.cache.hasExternalKey(keyID));
  EXPECT_EQ(bob.storedKeys(), (std::vector<std::string>{keyID, next}));

  // What went over the wire: an unsigned request, signed answers.
  const auto sent = network.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].payload, request(keyID, BOB));
  EXPECT_EQ(sent[1].to, BOB);
  EXPECT_EQ(sent[1].payload, answer(keyID, ALICE, *alice.keyBytes(keyID)));
  EXPECT_EQ(sent[2].to, BOB);
  EXPECT_EQ(sent[2].payload, answer(next, ALICE, *alice.keyBytes(next)));
}

// Requests delivered again (the message service offers unacknowledged
// records anew after a restart) get one reply per key and requester within
// the reply window, answers and refusals alike.
TEST(KeySharer, RepeatedRequestsGetOneReplyWithinTheWindow) {
  FakeNetwork network;
  User alice(network, ALICE);
  const std::string keyID = alice.cache.getCurrentKeyID("team");
  const std::string other = alice.cache.getCurrentKeyID("other");
  for (int i = 0; i < 5; ++i) network.inject(ALICE, request(keyID, BOB), metadata(BOB, ALICE));
  settle(network, {&alice});
  alice.admit = false;
  for (int i = 0; i < 5; ++i) network.inject(ALICE, request(other, CAROL), metadata(CAROL, ALICE));
  settle(network, {&alice});
  // The answer, and the next key given with it.
  EXPECT_EQ(network.countSent("ACCESS_RESP"), 2u);
  EXPECT_EQ(network.countSent("ACCESS_REFUSED"), 1u);
}

TEST(KeySharer, RefusedAndUnauthenticatedRequestsGetNoKey) {
  FakeNetwork network;
  User alice(network, ALICE);
  User bob(network, BOB);
  const std::string keyID = alice.cache.getCurrentKeyID("team");

  alice.admit = false;
  bob.sharer.requestKey(keyID, ALICE);
  settle(network, {&alice, &bob});
  // Bob's session names Bob, but the request claims Carol, whom Alice would admit.
  alice.admit = true;
  network.inject(ALICE, request(keyID, CAROL), metadata(BOB, ALICE));
  // A request for a key Alice never had, and one without a key ID.
  network.inject(ALICE, request("AAAAAAAAAAA=", BOB), metadata(BOB, ALICE));
  Values noKeyID = request(keyID, BOB);
  noKeyID.removeMember("KEY_ID");
  network.inject(ALICE, noKeyID, metadata(BOB, ALICE));
  settle(network, {&alice, &bob});

  EXPECT_EQ(network.countSent("ACCESS_RESP"), 0u);
  // The refused one is told so, the others get nothing.
  EXPECT_EQ(network.countSent("ACCESS_REFUSED"), 1u);
  EXPECT_FALSE(bob.keyBytes(keyID));
  // Only the first request reached the whitelist (which refused it then).
  EXPECT_EQ(alice.asked(), (std::vector<User::Question>{{BOB, "team", keyID}}));
}

TEST(KeySharer, ReceivedKeysArePassedOnOnlyWithKeyRelay) {
  for (const bool relay : {false, true}) {
    SCOPED_TRACE(relay ? "relay on" : "relay off");
    FakeNetwork network;
    User alice(network, ALICE);
    User bob(network, BOB, relay);
    User carol(network, CAROL);
    const std::string keyID = alice.cache.getCurrentKeyID("team");
    bob.sharer.requestKey(keyID, ALICE);
    settle(network, {&alice, &bob});
    ASSERT_TRUE(bob.keyBytes(keyID));

    carol.sharer.requestKey(keyID, BOB);
    settle(network, {&bob, &carol});
    EXPECT_EQ(carol.keyBytes(keyID).has_value(), relay);
    if (relay) {
      EXPECT_EQ(carol.keyBytes(keyID), alice.keyBytes(keyID));
      // A received key has no namespace here.
      EXPECT_EQ(bob.asked(), (std::vector<User::Question>{{CAROL, "", keyID}}));
    } else {
      EXPECT_TRUE(bob.asked().empty());
      EXPECT_EQ(errorOf([&] { bob.sharer.verifyRequest(keyID, CAROL); }),
                "Key: " + keyID + " does not exist in cache");
    }
  }
}

TEST(KeySharer, VerifyRequestExplainsRefusals) {
  FakeNetwork network;
  User alice(network, ALICE);
  const std::string keyID = alice.cache.getCurrentKeyID("team");
  EXPECT_EQ(errorOf([&] { alice.sharer.verifyRequest(keyID, BOB); }), "<no exception>");
  alice.admit = false;
  EXPECT_EQ(errorOf([&] { alice.sharer.verifyRequest(keyID, BOB); }),
            "Whitelist forbids sharing of key: " + keyID + ".");
  EXPECT_THROW(alice.sharer.verifyRequest("AAAAAAAAAAA=", BOB), KeySharingException);
}

TEST(KeySharer, ReceivedKeysAreKeptPerGiverAndNeverSwapped) {
  FakeNetwork network;
  User alice(network, ALICE);
  User bob(network, BOB);
  User carol(network, CAROL);
  const std::string aliceKey = alice.cache.getCurrentKeyID("team");
  const std::string bobKey = bob.cache.getCurrentKeyID("own");
  bob.sharer.requestKey(aliceKey, ALICE);
  settle(network, {&alice, &bob});
  const auto genuine = bob.keyBytes(aliceKey);
  ASSERT_TRUE(genuine);

  kova_test::LogCapture log;
  // Carol holds a valid identity and signs her own answers: for Alice's key
  // ID and for Bob's own key ID; Alice sends another key under her ID.
  carol.peer->send(BOB, answer(aliceKey, CAROL, std::string(32, 'x')), nullptr);
  carol.peer->send(BOB, answer(bobKey, CAROL, std::string(32, 'y')), nullptr);
  alice.peer->send(BOB, answer(aliceKey, ALICE, std::string(32, 'w')), nullptr);
  settle(network, {&bob});

  // What Bob hands on under Alice's ID is still Alice's first key; Carol's
  // is kept as hers only, and Bob's own key ID takes nothing.
  EXPECT_EQ(bob.keyBytes(aliceKey), genuine);
  const auto fromAlice = bob.cache.candidatesFor(aliceKey, ALICE);
  ASSERT_EQ(fromAlice.size(), 1u);
  EXPECT_EQ(fromAlice[0].giver, ALICE);
  EXPECT_EQ(fromAlice[0].key.key(), *genuine);
  EXPECT_TRUE(fromAlice[0].vouched);
  const auto fromCarol = bob.cache.candidatesFor(aliceKey, CAROL);
  ASSERT_EQ(fromCarol.size(), 2u);
  EXPECT_EQ(fromCarol[0].giver, CAROL);
  EXPECT_FALSE(fromCarol[0].vouched);
  EXPECT_EQ(fromCarol[0].key.key(), std::string(32, 'x'));
  EXPECT_EQ(bob.keyBytes(bobKey), bob.cache.getLocalSymKeys()[bobKey].get().key());
  EXPECT_FALSE(bob.cache.hasExternalKey(bobKey));
  // Alice's answer, her next key given with it (see PreShare), Carol's.
  EXPECT_EQ(bob.storedKeys(),
            (std::vector<std::string>{aliceKey, alice.cache.prepareNextKey("team")->first, aliceKey}));
  EXPECT_NE(kova_test::loggedText(log).find("a key is held under that ID"), std::string::npos)
      << kova_test::loggedText(log);

  // A key nobody asked for is not handed on, even with key relay.
  User relay(network, testing::uid('r'), true);
  carol.peer->send(relay.peer->uid(), answer("AAAAAAAAAAA=", CAROL, std::string(32, 'z')), nullptr);
  settle(network, {&relay});
  EXPECT_EQ(errorOf([&] { relay.sharer.verifyRequest("AAAAAAAAAAA=", ALICE); }),
            "Key: AAAAAAAAAAA= does not exist in cache");
}

TEST(KeySharer, ForgedOrMalformedAnswersAreDroppedWithALogLine) {
  FakeNetwork network;
  User alice(network, ALICE);
  User bob(network, BOB);
  User carol(network, CAROL);
  const std::string id = "AQIDBAUGBwg=";
  struct Case {
    const char* what;
    Values payload;
    Values options;
    std::string logged;
  };
  Values badSignature = answer(id, ALICE, std::string(32, 'k'));
  badSignature["KEY"] = base64(std::string(32, 'f'));
  Values shortKey = answer(id, CAROL, std::string(16, 'k'));
  Values movedCharacter = answer(id, CAROL, std::string(32, 'k'));
  movedCharacter["SENDER"] = CAROL.substr(0, 40);
  movedCharacter["KEY"] = CAROL.substr(40) + movedCharacter.getString("KEY");
  const std::vector<Case> cases = {
      {"signed by Alice, sent by Carol", answer(id, ALICE, std::string(32, 'k')),
       metadata(CAROL, BOB), "sender is not the user who sent it"},
      {"key changed after signing", badSignature, metadata(ALICE, BOB),
       "signature could not be verified"},
      {"16-byte key", shortKey, metadata(CAROL, BOB), "Key must be 32 bytes."},
      {"character moved from sender to key", movedCharacter, metadata(CAROL.substr(0, 40), BOB),
       "Key must be 32 bytes."},
  };
  for (const Case& c : cases) {
    kova_test::LogCapture log;
    network.inject(BOB, c.payload, c.options);
    settle(network, {&bob});
    EXPECT_FALSE(bob.keyBytes(id)) << c.what;
    EXPECT_NE(kova_test::loggedText(log).find(c.logged), std::string::npos)
        << c.what << ": " << kova_test::loggedText(log);
  }
}

TEST(KeySharer, OneOutstandingRequestPerKeyAndHolder) {
  FakeNetwork network;
  User alice(network, ALICE);
  User bob(network, BOB);
  network.setUnreachable(ALICE, true);
  const auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
  const std::string id = "AQIDBAUGBwg=";

  EXPECT_TRUE(bob.sharer.requestKeyOnce(id, ALICE, later));
  EXPECT_FALSE(bob.sharer.requestKeyOnce(id, ALICE, later));
  EXPECT_FALSE(bob.sharer.requestKeyOnce(id, ALICE, std::nullopt));
  // Another holder, another key: separate requests.
  EXPECT_TRUE(bob.sharer.requestKeyOnce(id, CAROL, later));
  EXPECT_TRUE(bob.sharer.requestKeyOnce("AAAAAAAAAAA=", ALICE, later));
  EXPECT_EQ(network.countSent("ACCESS_REQ"), 3u);

  // Once a request's time is up, the next one goes out.
  const std::string other = "AAAAAAAAAAE=";
  EXPECT_TRUE(bob.sharer.requestKeyOnce(other, ALICE, std::chrono::steady_clock::now()));
  EXPECT_TRUE(bob.sharer.requestKeyOnce(other, ALICE, later));
  EXPECT_EQ(network.countSent("ACCESS_REQ"), 5u);

  // The key's arrival ends its requests.
  network.setUnreachable(ALICE, false);
  network.inject(BOB, answer(id, ALICE, std::string(32, 'k')), metadata(ALICE, BOB));
  settle(network, {&bob});
  EXPECT_TRUE(bob.sharer.requestKeyOnce(id, ALICE, later));
}

// A request and an answer that the message service refuses to store (its
// store is away) are sent again until stored, and the key arrives; each
// side logs the refusal once.
TEST(KeySharer, RequestsAndAnswersTheServiceRefusesAreSentAgain) {
  FakeNetwork network;
  User alice(network, ALICE);
  User bob(network, BOB);
  const std::string keyID = alice.cache.getCurrentKeyID("team");
  kova_test::LogCapture log;
  network.refuseStores(BOB, 2);
  network.refuseStores(ALICE, 2);

  EXPECT_TRUE(bob.sharer.requestKeyOnce(keyID, ALICE,
                                        std::chrono::steady_clock::now() + std::chrono::minutes(1)));
  // The answer and the next key, given a moment after it, are stored once
  // each after the two refusals: four sends, whichever of the two the
  // refusals hit. The one sent again may still be on its way when Bob
  // has his key.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((!bob.keyBytes(keyID) || network.countSent("ACCESS_RESP") < 4) &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(bob.keyBytes(keyID), alice.keyBytes(keyID));
  EXPECT_EQ(network.countSent("ACCESS_REQ"), 3u);
  EXPECT_EQ(network.countSent("ACCESS_RESP"), 4u);
  const std::string lines = kova_test::loggedText(log);
  for (const std::string& what :
       {"Key request for key " + keyID + " to " + ALICE, "Key " + keyID + " for " + BOB}) {
    const std::string line = what + " was not stored by the message service (internal error)";
    std::size_t count = 0;
    for (auto at = lines.find(line); at != std::string::npos; at = lines.find(line, at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, 1u) << line << "\n" << lines;
  }
}

}  // namespace
}  // namespace orvex::kova

namespace orvex::kova {
namespace {

// Bob fetched Alice's current key of "team" and opened one of her messages
// with it, as a reader of her stream does.
std::string fetchAndOpen(FakeNetwork& network, User& alice, User& bob) {
  const std::string keyID = alice.cache.getCurrentKeyID("team");
  bob.sharer.requestKey(keyID, ALICE);
  settle(network, {&alice, &bob});
  EXPECT_TRUE(bob.cache.opened(keyID, ALICE, ALICE));
  return keyID;
}

// The key Bob holds from `giver` under `keyID`, if any.
std::optional<std::string> keyFrom(User& user, const std::string& keyID, const std::string& giver) {
  for (const auto& candidate : user.cache.candidatesFor(keyID, giver)) {
    if (candidate.giver == giver) return candidate.key.key();
  }
  return std::nullopt;
}

// Each next key of a namespace reaches the reader that fetched the first,
// a key's life ahead, as the very answer a request would have got, without
// a request; the whitelist is asked for each key. A user that never
// fetched gets nothing.
TEST(PreShare, AReaderGetsEachNextKeyWithoutAsking) {
  FakeNetwork network;
  User alice(network, ALICE);
  User bob(network, BOB);
  User carol(network, CAROL);
  std::string current = fetchAndOpen(network, alice, bob);
  settle(network, {&alice, &bob});
  std::set<std::string> keys{current};
  for (int i = 0; i < 4; ++i) {
    // The current key is spent: the next one takes over.
    alice.cache.rekeyIfCurrent("team", current);
    current = alice.cache.getCurrentKeyID("team");
    keys.insert(current);
    settle(network, {&alice, &bob});
    ASSERT_EQ(keyFrom(bob, current, ALICE), alice.keyBytes(current)) << i;
    EXPECT_TRUE(bob.cache.opened(current, ALICE, ALICE));
    EXPECT_FALSE(keyFrom(carol, current, ALICE));
  }
  EXPECT_EQ(network.countSent("ACCESS_REQ"), 1u);
  const std::string prepared = alice.cache.prepareNextKey("team")->first;
  keys.insert(prepared);
  for (const auto& sent : network.sent()) {
    if (sent.payload.getString("ACTION") != "ACCESS_RESP") continue;
    const std::string id = sent.payload.getString("KEY_ID");
    EXPECT_EQ(sent.payload, answer(id, ALICE, *alice.keyBytes(id)));
  }
  std::vector<User::Question> questions;
  for (const std::string& id : keys) questions.emplace_back(BOB, "team", id);
  auto asked = alice.asked();
  std::sort(asked.begin(), asked.end());
  std::sort(questions.begin(), questions.end());
  EXPECT_EQ(asked, questions);
  // A reader that asks for a key given ahead (it missed it, or its unasked
  // keys were at their bound) is answered: the pre-share is no reply.
  const std::size_t answers = network.countSent("ACCESS_RESP");
  bob.sharer.requestKey(prepared, ALICE);
  settle(network, {&alice, &bob});
  EXPECT_GT(network.countSent("ACCESS_RESP"), answers);
  EXPECT_TRUE(keyFrom(bob, prepared, ALICE));
}

// A reader taken off the whitelist gets no key after the one it holds, and
// rekey() replaces the prepared key it was given.
TEST(PreShare, AReaderTakenOffTheWhitelistGetsNoNextKey) {
  FakeNetwork network;
  User alice(network, ALICE);
  User bob(network, BOB);
  const std::string first = fetchAndOpen(network, alice, bob);
  settle(network, {&alice, &bob});
  const std::string given = alice.cache.prepareNextKey("team")->first;
  ASSERT_TRUE(keyFrom(bob, given, ALICE));
  EXPECT_EQ(alice.sharer.readersOf("team"), std::vector<std::string>{BOB});

  alice.admit = false;
  alice.cache.rekeyIfCurrent("team", first);
  const std::string refused = alice.cache.prepareNextKey("team")->first;
  settle(network, {&alice, &bob});
  EXPECT_FALSE(keyFrom(bob, refused, ALICE));
  EXPECT_EQ(alice.asked().back(), (User::Question{BOB, "team", refused}));
  // Forgotten: admitted again, it fetches before it is given keys again.
  EXPECT_TRUE(alice.sharer.readersOf("team").empty());
  alice.cache.rekey("team");
  const std::string fresh = alice.cache.getCurrentKeyID("team");
  EXPECT_NE(fresh, refused);
  alice.admit = true;
  alice.cache.rekey("team");
  settle(network, {&alice, &bob});
  EXPECT_FALSE(keyFrom(bob, alice.cache.getCurrentKeyID("team"), ALICE));
  EXPECT_EQ(network.countSent("ACCESS_RESP"), 2u);
  // Readers go with their namespace.
  fetchAndOpen(network, alice, bob);
  alice.sharer.forgetNamespace("team");
  EXPECT_TRUE(alice.sharer.readersOf("team").empty());
}

// A key sent unasked stands only for its giver's own messages, and only so
// many wait at a time.
TEST(PreShare, UnaskedKeysAreKeptOnlyWhereAnAnswerWouldBe) {
  FakeNetwork network;
  User alice(network, ALICE);
  User bob(network, BOB);
  User carol(network, CAROL, true);
  User dave(network, testing::uid('d'));  // signs its answers
  const std::string aliceKey = alice.cache.getCurrentKeyID("team");
  // Carol relays Alice's key to Bob: Bob fetched from Carol, but only a key
  // of Alice's.
  carol.sharer.requestKey(aliceKey, ALICE);
  settle(network, {&alice, &carol});
  ASSERT_TRUE(carol.keyBytes(aliceKey));
  bob.sharer.requestKey(aliceKey, CAROL);
  settle(network, {&carol, &bob});
  ASSERT_TRUE(bob.keyBytes(aliceKey));
  bob.cache.opened(aliceKey, CAROL, ALICE);
  // Dave, whom Bob never asked, pre-shares a key (as an application may):
  // it is kept for Dave's own messages, and for nobody else's.
  const std::string daveKey = "AAAAAAAAAAA=";
  const std::string daveUid = dave.peer->uid();
  network.inject(BOB, answer(daveKey, daveUid, std::string(32, 'z')), metadata(daveUid, BOB));
  settle(network, {&bob});
  EXPECT_EQ(keyFrom(bob, daveKey, daveUid), std::string(32, 'z'));
  EXPECT_TRUE(bob.cache.candidatesFor(daveKey, ALICE).empty());
  // Carol, whom Bob fetched from, sends a key under a key ID of Alice's
  // unasked: it stands for Carol's own messages only, never for Alice's.
  const std::string aliceNext = alice.cache.prepareNextKey("team")->first;
  network.inject(BOB, answer(aliceNext, CAROL, std::string(32, 'c')), metadata(CAROL, BOB));
  settle(network, {&bob});
  EXPECT_TRUE(bob.cache.candidatesFor(aliceNext, ALICE).empty());
  EXPECT_EQ(keyFrom(bob, aliceNext, CAROL), std::string(32, 'c'));
  EXPECT_FALSE(bob.keyBytes(aliceNext));

  // Alice's own keys, fetched: her next keys are kept (the first she gives
  // with her answer), up to the bound of those waiting unused.
  bob.sharer.requestKey(aliceKey, ALICE);
  settle(network, {&alice, &bob});
  ASSERT_TRUE(keyFrom(bob, aliceNext, ALICE));
  std::vector<std::string> ids;
  for (std::size_t i = 1; i <= SymKeyCache::MAX_UNUSED_UNASKED_PER_GIVER; ++i) {
    ids.push_back(base64(std::string(7, '\1') + static_cast<char>(i)));
  }
  kova_test::LogCapture log;
  for (const std::string& id : ids) {
    network.inject(BOB, answer(id, ALICE, std::string(32, 'n')), metadata(ALICE, BOB));
  }
  settle(network, {&bob});
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(bob.cache.holds(ids[i]), i + 1 < SymKeyCache::MAX_UNUSED_UNASKED_PER_GIVER) << i;
  }
  EXPECT_NE(kova_test::loggedText(log).find("keys from that user wait unused already"),
            std::string::npos)
      << kova_test::loggedText(log);
  // One of them opened a message: room for one more. The same answer again
  // (replayed) changes nothing.
  ASSERT_TRUE(bob.cache.opened(ids[0], ALICE, ALICE));
  network.inject(BOB, answer(ids.back(), ALICE, std::string(32, 'n')), metadata(ALICE, BOB));
  network.inject(BOB, answer(ids[1], ALICE, std::string(32, 'r')), metadata(ALICE, BOB));
  settle(network, {&bob});
  EXPECT_TRUE(bob.cache.holds(ids.back()));
  EXPECT_EQ(keyFrom(bob, ids[1], ALICE), std::string(32, 'n'));
}

}  // namespace
}  // namespace orvex::kova
