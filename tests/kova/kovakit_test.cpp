// The Kit's own rules over an in-memory session layer: key waits and their
// limits, one request per missing key, shutdown with calls in flight,
// failures on the Kit's threads, and persistence across restarts. The same
// flows against the real servers are in tests/integration/kit_*.
#include <gtest/gtest.h>

#include <mutex>

#include <set>

#include <map>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

#include "fake_network.h"
#include "kit_test_util.h"
#include "kova/kit_configuration.h"
#include "kova/kovakit_impl.h"
#include "orvex/text.h"
#include "orvex/values.h"
#include "support/child_fds.h"
#include "support/temp_dir.h"

namespace orvex::kova {
namespace {

using testing::errorOf;
using testing::FakeNetwork;
using Clock = std::chrono::steady_clock;

const std::string ALICE = testing::uid('a');
const std::string BOB = testing::uid('b');
const std::string EVE = testing::uid('e');
const std::string CAROL = testing::uid('c');
const std::string INTERRUPTED = "Monitor interrupted.";
const std::string TIMED_OUT_200 =
    "Key not received within 200 ms. Its holder did not answer: it may be offline, or run a "
    "version that does not say when it refuses.";

struct Settings {
  Settings& noQuery() {
    automaticQuery = false;
    return *this;
  }
  Settings& limit(long milliseconds) {
    timeout = milliseconds;
    return *this;
  }
  Settings& rekeying() {
    groupRekeying = true;
    return *this;
  }
  Settings& keepKeysFor(long days) {
    retentionDays = days;
    return *this;
  }
  Settings& persist(std::string file, std::string secret) {
    path = std::move(file);
    password = std::move(secret);
    return *this;
  }

  bool automaticQuery = true;
  bool groupRekeying = false;
  long timeout = 0;
  long retentionDays = -1;  // -1: the default
  std::string path;
  std::string password = "any password at all";
};

PropertyStore configuration(const Settings& s) {
  PropertyStore store;
  store.set(AUTOMATIC_QUERY_ENABLED, s.automaticQuery ? "true" : "false");
  store.set(AUTOMATIC_QUERY_TIMEOUT, std::to_string(s.timeout));
  store.set(PERSISTENCE_PATH, s.path);
  store.set(PERSISTENCE_PASSWORD, s.password);
  store.set(NONCE_VALIDATOR_WINDOW_SIZE, "64");
  store.set(KEY_RELAY_ENABLED, "false");
  if (s.groupRekeying) store.set(AUTOMATIC_GROUP_REKEYING, "true");
  if (s.retentionDays >= 0) store.set(KEY_RETENTION_DAYS, std::to_string(s.retentionDays));
  return store;
}

// A whitelist whose answer the test sets.
struct Policy {
  std::atomic<bool> admit{true};
  Whitelist whitelist() {
    return Whitelist(
        [this](const std::string&, const std::string&, const std::string&) { return admit.load(); },
        nullptr);
  }
};

// Collects the outcomes of asynchronous calls and waits for a number of them.
class Outcomes {
 public:
  KovaKit::DecryptSuccess success() {
    return [this](const Message& m) { add(&successes_, m.secretData()); };
  }
  KovaKit::Failure failure() {
    return [this](const Exception& e) { add(&errors_, e.what()); };
  }
  // Returns once `count` outcomes arrived (false after 10 s).
  bool await(std::size_t count) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(10),
                             [&] { return successes_.size() + errors_.size() >= count; });
  }
  std::vector<std::string> successes() {
    std::lock_guard<std::mutex> guard(lock_);
    return successes_;
  }
  std::vector<std::string> errors() {
    std::lock_guard<std::mutex> guard(lock_);
    return errors_;
  }

 private:
  void add(std::vector<std::string>* list, const std::string& text) {
    // Notified under the lock: a waiter that returns may destroy this.
    std::lock_guard<std::mutex> guard(lock_);
    list->push_back(text);
    changed_.notify_all();
  }
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> successes_;  // guarded by lock_
  std::vector<std::string> errors_;     // guarded by lock_
};

// Polls `condition` until it holds (false after 10 s): for states that no
// callback announces.
bool eventually(const std::function<bool()>& condition) {
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string keyIDOf(const std::string& text) {
  return orvex::util::json::decode(text).getString("KEY_ID");
}

std::string nonceOf(const std::string& text) {
  return orvex::util::json::decode(text).getString("NONCE");
}

class KitTest : public ::testing::Test {
 protected:
  std::unique_ptr<KovaKit::Impl> kit(const std::string& uid, const Settings& settings,
                                     Policy& policy) {
    return std::make_unique<KovaKit::Impl>(
        configuration(settings), [&] { return network.join(uid); }, policy.whitelist());
  }

  FakeNetwork network;
  Policy alicePolicy, bobPolicy, carolPolicy;
};

TEST_F(KitTest, OwnMessagesOpenUnderOwnKeysWithoutAsking) {
  auto alice = kit(ALICE, Settings().noQuery(), alicePolicy);
  const std::string text = alice->encryptMessage(Message("secret", "ip", "mut"), "team");
  const Message opened = alice->decryptMessage(text);
  EXPECT_EQ(opened.secretData(), "secret");
  EXPECT_EQ(opened.immutableData(), "ip");
  EXPECT_EQ(opened.mutableData(), "mut");
  EXPECT_EQ(network.countSent("ACCESS_REQ"), 0u);
}

TEST_F(KitTest, AKeyWaitEndsAtItsLimitAndLeavesTheMessageOpenable) {
  auto alice = kit(ALICE, Settings(), alicePolicy);
  auto bob = kit(BOB, Settings().limit(200), bobPolicy);
  // Alice never hears the request.
  network.setUnreachable(ALICE, true);
  const std::string text = alice->encryptMessage(Message("secret", "", ""), "team");

  const auto start = Clock::now();
  EXPECT_EQ(errorOf([&] {
              try {
                bob->decryptMessage(text);
              } catch (const KeyWaitTimeoutException&) {
                throw;
              } catch (const Exception& e) {
                throw Exception(std::string("wrong class: ") + e.what());
              }
            }),
            TIMED_OUT_200);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  EXPECT_LT(waited, std::chrono::seconds(5));

  Outcomes outcomes;
  bob->decryptMessage(text, outcomes.success(), outcomes.failure());
  ASSERT_TRUE(outcomes.await(1));
  EXPECT_EQ(outcomes.errors(), std::vector<std::string>{TIMED_OUT_200});

  // Neither wait consumed the nonce: once the key arrives the text opens.
  network.setUnreachable(ALICE, false);
  alice->preShareKey(BOB, keyIDOf(text));
  EXPECT_EQ(bob->decryptMessage(text).secretData(), "secret");
}

TEST_F(KitTest, ARefusalEndsTheWaitAtOnceAndStandsForAWhile) {
  auto alice = kit(ALICE, Settings(), alicePolicy);
  auto bob = kit(BOB, Settings().limit(60000), bobPolicy);
  alicePolicy.admit = false;
  const std::string text = alice->encryptMessage(Message("secret", "", ""), "team");
  const std::string refused = std::string(ALICE) + " refused to give key " + keyIDOf(text) +
                              " to this user: its whitelist does not admit this user.";

  const auto start = Clock::now();
  EXPECT_EQ(errorOf([&] {
              try {
                bob->decryptMessage(text);
              } catch (const KeyRefusedException&) {
                throw;
              } catch (const Exception& e) {
                throw Exception(std::string("wrong class: ") + e.what());
              }
            }),
            refused);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(network.countSent("ACCESS_REFUSED"), 1u);

  // The asynchronous form, and a second try, are refused without asking again.
  Outcomes outcomes;
  bob->decryptMessage(text, outcomes.success(), outcomes.failure());
  ASSERT_TRUE(outcomes.await(1));
  EXPECT_EQ(outcomes.errors(), std::vector<std::string>{refused});
  EXPECT_EQ(network.countSent("ACCESS_REQ"), 1u);

  // A refusal Bob did not ask for, or one that Eve signs in Alice's name,
  // ends nothing.
  auto carol = kit(CAROL, Settings().limit(300), carolPolicy);
  network.setUnreachable(ALICE, true);
  Values forged;
  forged["ACTION"] = "ACCESS_REFUSED";
  forged["VERSION"] = "0.5.0-draft1";
  forged["KEY_ID"] = keyIDOf(text);
  forged["SENDER"] = ALICE;
  forged["SIGNATURE"] = FakeNetwork::signatureOf(
      EVE, orvex::util::base64::encode("ACCESS_REFUSED0.5.0-draft1" + keyIDOf(text) + ALICE + CAROL));
  Values metadata;
  metadata["from"] = ALICE;
  metadata["to"] = CAROL;
  Outcomes carolOutcomes;
  carol->decryptMessage(text, carolOutcomes.success(), carolOutcomes.failure());
  network.inject(CAROL, forged, metadata);
  ASSERT_TRUE(carolOutcomes.await(1));
  ASSERT_EQ(carolOutcomes.errors().size(), 1u);
  EXPECT_EQ(carolOutcomes.errors()[0].rfind("Key not received within 300 ms.", 0), 0u);

  // Once Alice shares the key, the text opens: nothing was consumed.
  network.setUnreachable(ALICE, false);
  alicePolicy.admit = true;
  alice->preShareKey(BOB, keyIDOf(text));
  network.settle();
  EXPECT_EQ(bob->decryptMessage(text).secretData(), "secret");
}

TEST_F(KitTest, AutomaticGroupRekeyingGoesOnPastASpentKey) {
  auto plain = kit(ALICE, Settings(), alicePolicy);
  for (int i = 0; i < 15; ++i) plain->encryptMessage(Message("m", "", ""), "team");
  EXPECT_THROW(plain->encryptMessage(Message("m", "", ""), "team"), NonceExpiredException);

  auto bob = kit(BOB, Settings().rekeying(), bobPolicy);
  EXPECT_TRUE(bob->namespaces().empty());
  const std::string first = bob->currentKeyID("news");
  EXPECT_EQ(bob->namespaces(), std::vector<std::string>{"news"});
  // Four threads encrypt 60 messages between them: each spent key is
  // replaced once, so exactly four keys carry 15 messages each.
  std::map<std::string, std::set<std::string>> noncesByKey;
  std::mutex lock;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        const std::string text = bob->encryptMessage(Message("m", "", ""), "news");
        std::lock_guard<std::mutex> guard(lock);
        noncesByKey[keyIDOf(text)].insert(nonceOf(text));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(noncesByKey.size(), 4u);
  for (const auto& [keyID, nonces] : noncesByKey) EXPECT_EQ(nonces.size(), 15u) << keyID;
  EXPECT_EQ(noncesByKey.count(first), 1u);
  EXPECT_EQ(noncesByKey.count(bob->currentKeyID("news")), 1u);
  bob->currentKeyID("alerts");
  EXPECT_EQ(bob->namespaces(), (std::vector<std::string>{"alerts", "news"}));
}

TEST_F(KitTest, WithoutAutomaticQueryAMissingKeyFailsAtOnce) {
  auto alice = kit(ALICE, Settings(), alicePolicy);
  auto bob = kit(BOB, Settings().noQuery(), bobPolicy);
  const std::string text = alice->encryptMessage(Message("secret", "", ""), "team");
  EXPECT_EQ(errorOf([&] { bob->decryptMessage(text); }),
            "Key not in cache. Automatic key query is not enabled.");
  EXPECT_EQ(network.countSent("ACCESS_REQ"), 0u);
}

TEST_F(KitTest, ABurstUnderOneMissingKeySendsOneRequest) {
  auto alice = kit(ALICE, Settings(), alicePolicy);
  auto bob = kit(BOB, Settings(), bobPolicy);
  std::vector<std::string> texts;
  for (int i = 0; i < 15; ++i) {
    texts.push_back(alice->encryptMessage(Message(std::to_string(i), "", ""), "team"));
  }
  network.setUnreachable(ALICE, true);
  Outcomes outcomes;
  for (int i = 0; i < 50; ++i) {
    bob->decryptMessage(texts[static_cast<std::size_t>(i % 15)], outcomes.success(),
                        outcomes.failure());
  }
  ASSERT_TRUE(eventually([&] { return bob->pendingKeyWaits() == 50; }));
  EXPECT_EQ(network.countSent("ACCESS_REQ"), 1u);

  network.setUnreachable(ALICE, false);
  alice->preShareKey(BOB, keyIDOf(texts[0]));
  ASSERT_TRUE(outcomes.await(50));
  // Each text opens once; the repeats are replays.
  EXPECT_EQ(outcomes.successes().size(), 15u);
  EXPECT_EQ(outcomes.errors(), std::vector<std::string>(35, "Nonce has already been used."));
  EXPECT_EQ(network.countSent("ACCESS_REQ"), 1u);
}

TEST_F(KitTest, ARequestIsRepeatedOnlyAfterItTimedOut) {
  auto alice = kit(ALICE, Settings(), alicePolicy);
  auto bob = kit(BOB, Settings().limit(100), bobPolicy);
  network.setUnreachable(ALICE, true);
  const std::string first = alice->encryptMessage(Message("1", "", ""), "team");
  const std::string second = alice->encryptMessage(Message("2", "", ""), "team");
  EXPECT_THROW(bob->decryptMessage(first), KeyWaitTimeoutException);
  EXPECT_EQ(network.countSent("ACCESS_REQ"), 1u);
  EXPECT_THROW(bob->decryptMessage(second), KeyWaitTimeoutException);
  EXPECT_EQ(network.countSent("ACCESS_REQ"), 2u);
}

TEST_F(KitTest, CloseWakesEveryWaitingCall) {
  auto alice = kit(ALICE, Settings(), alicePolicy);
  auto bob = kit(BOB, Settings(), bobPolicy);  // no time limit
  network.setUnreachable(ALICE, true);
  const std::string text = alice->encryptMessage(Message("secret", "", ""), "team");

  Outcomes outcomes;
  bob->decryptMessage(text, outcomes.success(), outcomes.failure());
  std::string syncError;
  std::thread waiter([&] { syncError = errorOf([&] { bob->decryptMessage(text); }); });
  ASSERT_TRUE(eventually([&] { return bob->pendingKeyWaits() == 1; }));
  bob->close();
  waiter.join();
  EXPECT_EQ(syncError, INTERRUPTED);
  ASSERT_TRUE(outcomes.await(1));
  EXPECT_EQ(outcomes.errors(), std::vector<std::string>{INTERRUPTED});

  // Keys held still open texts after close; missing ones fail at once.
  EXPECT_EQ(errorOf([&] { bob->queryForKey(ALICE, keyIDOf(text), 0); }), INTERRUPTED);
  const std::string own = bob->encryptMessage(Message("own", "", ""), "mine");
  EXPECT_EQ(bob->decryptMessage(own).secretData(), "own");
}

TEST_F(KitTest, DestroyingAKitEndsItsWaitingCallsPromptly) {
  auto alice = kit(ALICE, Settings(), alicePolicy);
  auto bob = kit(BOB, Settings(), bobPolicy);
  network.setUnreachable(ALICE, true);
  const std::string text = alice->encryptMessage(Message("secret", "", ""), "team");
  Outcomes outcomes;
  for (int i = 0; i < 100; ++i) bob->decryptMessage(text, outcomes.success(), outcomes.failure());
  ASSERT_TRUE(eventually([&] { return bob->pendingKeyWaits() == 100; }));

  const auto start = Clock::now();
  bob.reset();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  // Every call has ended, through onError, before the destructor returned.
  EXPECT_EQ(outcomes.errors(), std::vector<std::string>(100, INTERRUPTED));
  EXPECT_TRUE(outcomes.successes().empty());
}

TEST_F(KitTest, FailuresOnKitThreadsReachOnError) {
  auto alice = kit(ALICE, Settings(), alicePolicy);
  const std::string text = alice->encryptMessage(Message("secret", "", ""), "team");
  struct Case {
    const char* what;
    std::string text;
    std::function<void(const Message&)> onSuccess;
    std::string error;  // a prefix
  };
  const std::vector<Case> cases = {
      {"not JSON", "{not json", nullptr, "Could not parse JSON: "},
      {"a JSON array", "[1, 2]", nullptr, "Message structure is not a valid message structure."},
      {"onSuccess throws an orvex::Exception", text,
       [](const Message&) { throw IllegalStateException("application failed"); },
       "application failed"},
  };
  for (const Case& c : cases) {
    std::promise<std::string> error;
    std::atomic<int> successes{0};
    alice->decryptMessage(
        c.text,
        [&](const Message& m) {
          ++successes;
          if (c.onSuccess) c.onSuccess(m);
        },
        [&](const Exception& e) { error.set_value(e.what()); });
    const std::string message = error.get_future().get();
    EXPECT_EQ(message.substr(0, c.error.size()), c.error) << c.what << ": " << message;
    EXPECT_EQ(successes.load(), c.onSuccess ? 1 : 0) << c.what;
  }

  // Failures that are not orvex::Exception arrive as one, with their text.
  std::promise<std::string> error;
  alice->encryptMessage(
      Message("x", "", ""), "team",
      [](const std::string&) { throw std::runtime_error("not an orvex failure"); },
      [&](const Exception& e) { error.set_value(e.what()); });
  EXPECT_EQ(error.get_future().get(), "not an orvex failure");
}

TEST_F(KitTest, QueryForKeyHonoursItsOwnLimit) {
  auto alice = kit(ALICE, Settings(), alicePolicy);
  auto bob = kit(BOB, Settings(), bobPolicy);
  const std::string keyID = keyIDOf(alice->encryptMessage(Message("x", "", ""), "team"));
  network.setUnreachable(ALICE, true);
  EXPECT_EQ(errorOf([&] { bob->queryForKey(ALICE, keyID, 100); }).rfind(
                "Key not received within 100 ms.", 0),
            0u);
  network.setUnreachable(ALICE, false);
  EXPECT_EQ(errorOf([&] { bob->queryForKey(ALICE, "not a key ID", 100); }),
            "Key ID must be 8 bytes.");
  alicePolicy.admit = true;
  bob->queryForKey(ALICE, keyID, 10000);
  EXPECT_TRUE(bob->keyCache().hasExternalKey(keyID));
  // Held keys return at once, without asking.
  const std::size_t asked = network.countSent("ACCESS_REQ");
  bob->queryForKey(ALICE, keyID, 0);
  EXPECT_EQ(network.countSent("ACCESS_REQ"), asked);
}

// Eve is a registered user of the same application. She reads key IDs off
// other users' messages and sends Bob signed answers nobody asked for,
// carrying keys of her choice, and signed messages under those key IDs.
class KeyPlantingTest : public KitTest {
 protected:
  void plant(const std::string& keyID) {
    eve->send(BOB, FakeNetwork::signedAnswer(keyID, EVE, EVE_KEY), nullptr);
    network.settle();
  }
  // What Bob makes of `text`: its secret, or the error.
  static std::string opened(KovaKit::Impl& kit, const std::string& text) {
    std::string secret;
    const std::string error = errorOf([&] { secret = kit.decryptMessage(text).secretData(); });
    return secret.empty() ? error : secret;
  }

  const std::string EVE_KEY = std::string(32, 'e');
  std::unique_ptr<PeerLink> eve = network.join(EVE);
};

// A key Bob did not ask for is refused unless it comes from a user whose
// own key he fetched: Eve plants nothing, and Bob asks her for her key as
// for anyone's.
TEST_F(KeyPlantingTest, EveSigningUnderAlicesKeyIdGetsNoHoldOverAlicesMessages) {
  auto alice = kit(ALICE, Settings(), alicePolicy);
  auto bob = kit(BOB, Settings().limit(200), bobPolicy);
  const std::string first = alice->encryptMessage(Message("alice 0", "", ""), "team");
  const std::string keyID = keyIDOf(first);
  plant(keyID);
  EXPECT_FALSE(bob->keyCache().hasExternalKey(keyID));

  // Eve's own message does not open: Bob asks her, and she does not answer.
  EXPECT_EQ(opened(*bob, FakeNetwork::signedMessage(EVE, keyID, EVE_KEY, 0, "eve 0"))
                .rfind("Key not received within 200 ms.", 0),
            0u);
  // Alice's does: Bob asks Alice.
  EXPECT_EQ(opened(*bob, first), "alice 0");
  EXPECT_EQ(network.countSent("ACCESS_REQ"), 2u);
  EXPECT_EQ(opened(*bob, alice->encryptMessage(Message("alice 1", "", ""), "team")), "alice 1");
  EXPECT_EQ(network.countSent("ACCESS_REQ"), 2u);
  EXPECT_EQ(opened(*bob, first), "Nonce has already been used.");
}

TEST_F(KeyPlantingTest, PreSharedKeysReachReadersWhoFetchedFromTheGiverAndAreNeverSwapped) {
  auto alice = kit(ALICE, Settings(), alicePolicy);
  auto bob = kit(BOB, Settings().noQuery(), bobPolicy);
  const std::string first = alice->encryptMessage(Message("first", "", ""), "team");
  const std::string keyID = keyIDOf(first);
  plant(keyID);
  EXPECT_EQ(opened(*bob, first), "Key not in cache. Automatic key query is not enabled.");
  // Bob never fetched a key of Alice's: a key she pushes is not taken.
  alice->preShareKey(BOB, keyID);
  network.settle();
  EXPECT_EQ(opened(*bob, first), "Key not in cache. Automatic key query is not enabled.");

  bob->queryForKey(ALICE, keyID, 10000);
  EXPECT_EQ(opened(*bob, first), "first");
  // Now her next key, pushed before its first message, is.
  alice->rekey("team");
  const std::string next = alice->encryptMessage(Message("next", "", ""), "team");
  alice->preShareKey(BOB, keyIDOf(next));
  network.settle();
  EXPECT_EQ(opened(*bob, next), "next");

  // Another key under Alice's name does not replace the one that opened her
  // message.
  Values from;
  from["from"] = ALICE;
  from["to"] = BOB;
  network.inject(BOB, FakeNetwork::signedAnswer(keyID, ALICE, std::string(32, 'w')), from);
  network.settle();
  EXPECT_EQ(opened(*bob, alice->encryptMessage(Message("second", "", ""), "team")), "second");
  EXPECT_EQ(network.countSent("ACCESS_REQ"), 1u);
}

class KitPersistenceTest : public KitTest {
 protected:
  Settings persistent(const std::string& password = "first password") {
    return Settings().persist(dir.file("bob.state"), password);
  }
  kova_test::TempDir dir;
};

TEST_F(KitPersistenceTest, APlantedKeyNeverLocksOutTheRealSender) {
  enum class Restart { NONE, STATE_FILE, STREAM };
  for (const Restart restart : {Restart::NONE, Restart::STATE_FILE, Restart::STREAM}) {
    SCOPED_TRACE(static_cast<int>(restart));
    kova_test::TempDir scratch;
    const Settings settings = restart == Restart::STATE_FILE
                                  ? Settings().persist(scratch.file("bob.state"), "pw")
                                  : Settings();
    auto alice = kit(ALICE, Settings(), alicePolicy);
    const std::string first = alice->encryptMessage(Message("first", "", ""), "team");
    auto eve = network.join(EVE);
    auto bob = kit(BOB, settings, bobPolicy);
    eve->send(BOB, FakeNetwork::signedAnswer(keyIDOf(first), EVE, std::string(32, 'e')), nullptr);
    network.settle();
    // Bob never fetched a key of Eve's: her key is not even kept.
    EXPECT_FALSE(bob->keyCache().hasExternalKey(keyIDOf(first)));

    const std::string password(32, 'p');
    std::stringstream stream;
    if (restart == Restart::STREAM) bob->save(stream, password);
    if (restart != Restart::NONE) {
      bob.reset();
      bob = kit(BOB, settings, bobPolicy);
    }
    if (restart == Restart::STREAM) bob->load(stream, password);

    const std::size_t asked = network.countSent("ACCESS_REQ");
    EXPECT_EQ(errorOf([&] { EXPECT_EQ(bob->decryptMessage(first).secretData(), "first"); }),
              "<no exception>");
    EXPECT_EQ(network.countSent("ACCESS_REQ"), asked + 1);
    bob.reset();
    alice.reset();
    eve.reset();
  }
}

// The crash test runs its victim as a child: this binary again, running
// only the disabled case below, with the directory as an argument.
const std::string CRASH_DIR_FLAG = "--kit-crash-dir=";
const std::string CRASH_READY = "opened; kill me now";
const std::string CRASH_CHILD = "KitPersistenceTest.DISABLED_CrashChildOpensAMessageAndWaits";

std::string crashDirArgument() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t at = 0;
  while (at < all.size()) {
    const std::string arg = all.substr(at, all.find('\0', at) - at);
    if (arg.rfind(CRASH_DIR_FLAG, 0) == 0) return arg.substr(CRASH_DIR_FLAG.size());
    at += arg.size() + 1;
  }
  return "";
}

// A child process whose standard output is read until it prints a line; the
// test then kills it with SIGKILL. Reaped on drop.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    const std::vector<char*> args = kova_test::execArguments(argv);
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      kova_test::execChild(parent, args);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    kill();
    ::close(out_);
  }

  // Whether the child printed `line` before it ended; what it printed.
  bool awaitLine(const std::string& line, std::string* printed) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      if (buffer.find(line + "\n") != std::string::npos) break;
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    *printed = buffer;
    return buffer.find(line + "\n") != std::string::npos;
  }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

std::string selfPath() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  path.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return path;
}

TEST_F(KitPersistenceTest, DISABLED_CrashChildOpensAMessageAndWaits) {
  const std::string crashDir = crashDirArgument();
  if (crashDir.empty()) GTEST_SKIP() << "runs only as the child of the crash test";
  auto alice = kit(ALICE, Settings().persist(crashDir + "/alice.state", "pw"), alicePolicy);
  auto bob = kit(BOB, Settings().persist(crashDir + "/bob.state", "pw"), bobPolicy);
  ASSERT_EQ(bob->decryptMessage(kova_test::readFile(crashDir + "/first.text")).secretData(),
            "first");
  // The parent waits for this line, then kills this process.
  std::cout << CRASH_READY << std::endl;
  for (;;) ::pause();
}

TEST_F(KitPersistenceTest, AMessageOpenedBeforeACrashIsAReplayAfterIt) {
  auto alice = kit(ALICE, Settings().persist(dir.file("alice.state"), "pw"), alicePolicy);
  const std::string first = alice->encryptMessage(Message("first", "", ""), "team");
  const std::string second = alice->encryptMessage(Message("second", "", ""), "team");
  alice.reset();
  kova_test::writeFile(dir.file("first.text"), first);

  // Bob opens the first message, asking Alice's restarted Kit for the key,
  // and is killed without closing.
  Child child({selfPath(), "--gtest_also_run_disabled_tests", "--gtest_filter=" + CRASH_CHILD,
               CRASH_DIR_FLAG + dir.path()});
  std::string printed;
  ASSERT_TRUE(child.awaitLine(CRASH_READY, &printed)) << printed;
  child.kill();

  auto aliceLink = network.join(ALICE);  // only to verify her signatures
  auto bob = kit(BOB, Settings().noQuery().persist(dir.file("bob.state"), "pw"), bobPolicy);
  EXPECT_EQ(errorOf([&] { bob->decryptMessage(first); }), "Nonce has already been used.");
  // The received key survived too: nobody is asked.
  EXPECT_EQ(errorOf([&] { EXPECT_EQ(bob->decryptMessage(second).secretData(), "second"); }),
            "<no exception>");
}

TEST_F(KitPersistenceTest, ARestartedKitKeepsItsKeysAndWindows) {
  auto alice = kit(ALICE, Settings(), alicePolicy);
  const std::string first = alice->encryptMessage(Message("first", "", ""), "team");
  const std::string second = alice->encryptMessage(Message("second", "", ""), "team");

  auto bob = kit(BOB, persistent(), bobPolicy);
  ASSERT_EQ(bob->decryptMessage(first).secretData(), "first");
  const std::string own = bob->encryptMessage(Message("own", "", ""), "mine");
  bob.reset();

  struct stat info {};
  ASSERT_EQ(::stat(dir.file("bob.state").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(::stat(dir.file("bob.statesalt").c_str(), &info), 0);

  const std::size_t asked = network.countSent("ACCESS_REQ");
  bob = kit(BOB, persistent(), bobPolicy);
  EXPECT_EQ(errorOf([&] { bob->decryptMessage(first); }), "Nonce has already been used.");
  EXPECT_EQ(bob->decryptMessage(second).secretData(), "second");
  EXPECT_EQ(bob->decryptMessage(own).secretData(), "own");
  EXPECT_EQ(network.countSent("ACCESS_REQ"), asked);
  // The restored own key never encrypts again.
  const std::string next = bob->encryptMessage(Message("next", "", ""), "mine");
  EXPECT_NE(keyIDOf(next), keyIDOf(own));
  EXPECT_EQ(orvex::util::json::decode(next).getString("NONCE"), "AAAAAA==");
}

TEST_F(KitPersistenceTest, NewKeysAreWrittenBeforeUseAndAWrongPasswordFailsTheStart) {
  auto bob = kit(BOB, persistent(), bobPolicy);
  const std::string text = bob->encryptMessage(Message("x", "", ""), "mine");
  bob->rekey("mine");
  const std::string rekeyed = bob->encryptMessage(Message("y", "", ""), "mine");

  // A second Kit reads the file as it stands while the first is still running.
  Policy other;
  auto reader = kit(testing::uid('r'), persistent(), other);
  EXPECT_TRUE(reader->keyCache().hasLocalKey(keyIDOf(text)));
  EXPECT_TRUE(reader->keyCache().hasLocalKey(keyIDOf(rekeyed)));
  reader.reset();

  bob.reset();
  EXPECT_EQ(errorOf([&] { kit(BOB, persistent("another password"), bobPolicy); }),
            testing::INTEGRITY_ERROR);
}

TEST_F(KitPersistenceTest, TheJournalIsFoldedIntoTheStateFileWhileTheKitRuns) {
  auto bob = kit(BOB, Settings().rekeying().persist(dir.file("bob.state"), "pw"), bobPolicy);
  const auto sizeOf = [&](const std::string& name) {
    struct stat info {};
    return ::stat(dir.file(name).c_str(), &info) == 0 ? info.st_size : -1;
  };
  // Each accepted nonce and each new key adds a record; far more than the
  // floor of the fold (256 KiB) in all.
  std::vector<std::string> texts;
  for (int i = 0; i < 2000; ++i) {
    texts.push_back(bob->encryptMessage(Message("m", "", ""), "mine"));
    ASSERT_EQ(bob->decryptMessage(texts.back()).secretData(), "m");
  }
  EXPECT_TRUE(eventually([&] { return sizeOf("bob.state.journal") < 256 * 1024; }))
      << sizeOf("bob.state.journal");
  // What was folded still refuses its replays after a restart.
  bob.reset();
  bob = kit(BOB, Settings().persist(dir.file("bob.state"), "pw"), bobPolicy);
  for (const std::size_t i : {std::size_t{0}, texts.size() / 2, texts.size() - 1}) {
    EXPECT_EQ(errorOf([&] { bob->decryptMessage(texts[i]); }), "Nonce has already been used.");
  }
}

TEST_F(KitPersistenceTest, SaveAndLoadStreamsRestoreTheSameState) {
  auto alice = kit(ALICE, Settings(), alicePolicy);
  const std::string first = alice->encryptMessage(Message("first", "", ""), "team");
  const std::string second = alice->encryptMessage(Message("second", "", ""), "team");
  auto bob = kit(BOB, Settings(), bobPolicy);
  ASSERT_EQ(bob->decryptMessage(first).secretData(), "first");
  const std::string password(32, 'p');
  std::stringstream stream;
  bob->save(stream, password);
  bob.reset();

  const std::size_t asked = network.countSent("ACCESS_REQ");
  bob = kit(BOB, Settings(), bobPolicy);
  bob->load(stream, password);
  EXPECT_EQ(errorOf([&] { bob->decryptMessage(first); }), "Nonce has already been used.");
  EXPECT_EQ(bob->decryptMessage(second).secretData(), "second");
  EXPECT_EQ(network.countSent("ACCESS_REQ"), asked);
}

// Kits on a clock the test turns: keys kept one day after their last use.
class KitRetentionTest : public KitTest {
 protected:
  static constexpr std::int64_t DAY = 24 * 3600;

  std::unique_ptr<KovaKit::Impl> kitAt(const std::string& uid, const Settings& settings,
                                       Policy& policy) {
    return std::make_unique<KovaKit::Impl>(
        configuration(settings), [&] { return network.join(uid); }, policy.whitelist(),
        [this] { return now.load(); });
  }
  Settings bobSettings() {
    return Settings().keepKeysFor(1).limit(200).persist(dir.file("bob.state"), "pw");
  }
  void advance(double days) { now += static_cast<std::int64_t>(days * DAY); }

  std::atomic<std::int64_t> now{1'700'000'000};
  kova_test::TempDir dir;
};

TEST_F(KitRetentionTest, AnUnusedKeyIsDroppedAndItsMessagesStayReplaysWhenItIsFetchedAgain) {
  auto alice = kitAt(ALICE, Settings().keepKeysFor(1), alicePolicy);
  const std::string first = alice->encryptMessage(Message("first", "", ""), "team");
  const std::string second = alice->encryptMessage(Message("second", "", ""), "team");
  const std::string keyID = keyIDOf(first);
  auto bob = kitAt(BOB, bobSettings(), bobPolicy);
  // Handed over unasked, so that Bob's request below is his first (a holder
  // answers a requester once in a while only); Bob takes it, since he
  // fetched a key of Alice's before.
  ASSERT_EQ(bob->decryptMessage(alice->encryptMessage(Message("w", "", ""), "other")).secretData(),
            "w");
  alice->preShareKey(BOB, keyID);
  network.settle();
  ASSERT_EQ(bob->decryptMessage(first).secretData(), "first");

  // Used within the day: kept.
  advance(0.9);
  bob->dropExpired();
  EXPECT_TRUE(bob->keyCache().holds(keyID));
  // A day and a half after its last use Bob has dropped it (and so has a
  // restarted Bob: the state file no longer holds it).
  advance(0.6);
  bob->dropExpired();
  EXPECT_FALSE(bob->keyCache().holds(keyID));
  bob.reset();
  bob = kitAt(BOB, bobSettings(), bobPolicy);
  EXPECT_FALSE(bob->keyCache().holds(keyID));

  // A message under it makes Bob ask Alice again; the one he opened before
  // stays a replay, the other opens once.
  const std::size_t asked = network.countSent("ACCESS_REQ");
  EXPECT_EQ(errorOf([&] { bob->decryptMessage(first); }), "Nonce has already been used.");
  EXPECT_EQ(network.countSent("ACCESS_REQ"), asked + 1);
  EXPECT_EQ(bob->decryptMessage(second).secretData(), "second");
  EXPECT_EQ(errorOf([&] { bob->decryptMessage(second); }), "Nonce has already been used.");

  // Past twice the retention after she made it, Alice no longer has the key
  // (not even as her current one) and next encrypts under a new one; past
  // the windows' time nothing opens the old messages again.
  advance(2.1);
  // Not handed out even before her next sweep.
  EXPECT_NE(errorOf([&] { alice->preShareKey(BOB, keyID); }), "<no exception>");
  alice->dropExpired();
  EXPECT_FALSE(alice->keyCache().holds(keyID));
  EXPECT_NE(keyIDOf(alice->encryptMessage(Message("third", "", ""), "team")), keyID);
  advance(3.1);
  bob->dropExpired();
  EXPECT_FALSE(bob->keyCache().holds(keyID));
  EXPECT_NE(errorOf([&] { bob->decryptMessage(first); }), "<no exception>");
  EXPECT_NE(errorOf([&] { bob->decryptMessage(second); }), "<no exception>");
}

TEST_F(KitRetentionTest, CurrentKeysStayUntilRetiredAndZeroKeepsEverything) {
  struct Case {
    long days;
    bool earlierKeyKept;
  };
  for (const Case c : {Case{1, false}, Case{0, true}}) {
    SCOPED_TRACE(c.days);
    auto alice = kitAt(ALICE, Settings().keepKeysFor(c.days).noQuery(), alicePolicy);
    const std::string earlier = alice->encryptMessage(Message("earlier", "", ""), "team");
    alice->rekey("team");
    const std::string current = alice->currentKeyID("team");
    advance(1.5);
    alice->dropExpired();
    EXPECT_EQ(alice->keyCache().holds(keyIDOf(earlier)), c.earlierKeyKept);
    // The current key is never dropped by its idleness alone; once older
    // than the retention, the namespace's next use makes a new one.
    EXPECT_TRUE(alice->keyCache().holds(current));
    EXPECT_EQ(alice->currentKeyID("team") == current, c.days == 0);
    EXPECT_EQ(alice->namespaces(), std::vector<std::string>{"team"});
    EXPECT_EQ(errorOf([&] { alice->decryptMessage(earlier); }),
              c.earlierKeyKept ? "<no exception>"
                               : "Key not in cache. Automatic key query is not enabled.");
  }
}

TEST_F(KitRetentionTest, AForgottenNamespaceIsGoneFromMemoryAndDisk) {
  const Settings settings = Settings().noQuery().persist(dir.file("alice.state"), "pw");
  auto alice = kitAt(ALICE, settings, alicePolicy);
  const std::string team = alice->encryptMessage(Message("team", "", ""), "team");
  alice->rekey("team");
  const std::string rekeyed = alice->encryptMessage(Message("rekeyed", "", ""), "team");
  const std::string other = alice->encryptMessage(Message("other", "", ""), "other");
  ASSERT_EQ(alice->decryptMessage(team).secretData(), "team");
  const std::size_t windows = alice->replayProtector().size();

  alice->forgetNamespace("team");
  EXPECT_EQ(alice->namespaces(), std::vector<std::string>{"other"});
  EXPECT_EQ(alice->replayProtector().size(), windows - 1);
  // A Kit that reads the files while Alice's still runs (the forgetting is
  // in the journal only), and Alice after a restart.
  Policy readerPolicy;
  auto reader = kitAt(testing::uid('r'), settings, readerPolicy);
  alice.reset();
  alice = kitAt(ALICE, settings, alicePolicy);
  for (KovaKit::Impl* kit : {reader.get(), alice.get()}) {
    EXPECT_EQ(kit->namespaces(), std::vector<std::string>{"other"});
    for (const std::string& text : {team, rekeyed}) {
      EXPECT_FALSE(kit->keyCache().holds(keyIDOf(text)));
      EXPECT_EQ(errorOf([&] { kit->decryptMessage(text); }),
                "Key not in cache. Automatic key query is not enabled.");
    }
    EXPECT_TRUE(kit->keyCache().holds(keyIDOf(other)));
  }
  EXPECT_EQ(alice->decryptMessage(other).secretData(), "other");
  const std::string fresh = alice->encryptMessage(Message("fresh", "", ""), "team");
  EXPECT_NE(keyIDOf(fresh), keyIDOf(rekeyed));
  EXPECT_EQ(alice->decryptMessage(fresh).secretData(), "fresh");
  // Forgetting what is not there is no fault.
  alice->forgetNamespace("never used");
}

}  // namespace
}  // namespace orvex::kova
