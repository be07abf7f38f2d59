/*
 * Tests the Outbox client: option and key checks with their exact messages, rules on starting, and
 * the records it sends to a LoopbackPeer acting as the service. Records arrive as packets checked
 * with PRIVATE_KEY. Replies are built with Util::toPacket and matched to their commands by
 * "myseq". The OutboxLink fixture takes a client through bind, subscribe and fetch before each of
 * its tests, and Results gathers the values that callbacks receive on the worker thread.
 */
#include "orvex/outbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_peer.h"
#include "orvex/exception.h"
#include "orvex/log.h"
#include "outbox/util.h"
#include "support/log_capture.h"

namespace orvex::outbox {
namespace {

using namespace std::chrono_literals;

const std::string PUBLIC_KEY = "pppppppppppppppppppppppppppppppp";
const std::string PRIVATE_KEY = "ssssssssssssssssssssssssssssssss";

// Requires an exception of type E with exactly this message; an exception of another type leaves
// the function and fails the test.
template <typename E, typename F>
void expectThrowWith(F&& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no exception; expected: " << message;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

// Results handed to callbacks on the worker thread.
class Results {
 public:
  Callback callback() {
    return Callback([this](const Values& r) {
      std::lock_guard<std::mutex> lock(mutex_);
      results_.push_back(r);
      changed_.notify_all();
    });
  }
  // Returns whatever has been gathered once the limit passes; short limits are used to prove that
  // no further result arrives.
  std::vector<Values> wait(std::size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return results_.size() >= count; });
    return results_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Values> results_;
};

TEST(Outbox, OptionChecks) {
  Outbox outbox;
  Values badPort;
  // 70000 is outside 1 to 65535.
  badPort["port"] = 70000;
  expectThrowWith<IllegalArgumentException>([&] { outbox.setOptions(badPort); },
                                            "Port must be between 1 and 65535. Port: 70000.");
  Values stringPort;
  stringPort["port"] = "443";  // wrong type: ignored
  EXPECT_NO_THROW(outbox.setOptions(stringPort));
  expectThrowWith<IllegalArgumentException>(
      [&] { outbox.setOptions(Values::init("host", "not a host!")); },
      "Host must be an ip or internet address. Host: not a host!.");
  // An IPv6 literal is accepted as a host.
  EXPECT_NO_THROW(outbox.setOptions(Values::init("host", "::1")));
  EXPECT_NO_THROW(outbox.setOptions(Values::init("host", "relay.example.org")));
  // The first key, of 31 characters, fails the check, and the message names that key.
  expectThrowWith<IllegalArgumentException>(
      [&] { outbox.setAPIKeys(std::string(31, 'k'), "short"); },
      "API keys must be 32 characters long. Key: " + std::string(31, 'k') + ".");
  expectThrowWith<IllegalArgumentException>([&] { outbox.setAPIKeys(PUBLIC_KEY, "short"); },
                                            "API keys must be 32 characters long. Key: short.");
}

TEST(Outbox, StartChecks) {
  Outbox outbox;
  outbox.setAPIKeys(PUBLIC_KEY, PRIVATE_KEY);
  outbox.setOptions([] {
    Values o;
    o["port"] = 9;  // nothing listens: the client keeps retrying quietly
    return o;
  }());
  // fetchHistory before any start throws.
  expectThrowWith<IllegalStateException>([&] { outbox.fetchHistory(); }, "No connection!");
  expectThrowWith<IllegalArgumentException>(
      [&] { outbox.startWithTag("#a"); },
      "Tags must be at least 2 characters long and start with a '#'. Tag: #a.");
  // "bob" is neither a UID nor a keyword.
  expectThrowWith<IllegalArgumentException>(
      [&] { outbox.startWithTag("bob"); }, "Value must be either a UID or a keyword. Value: bob.");

  {
    kova_test::LogCapture capture;
    // put before start only logs; it does not throw.
    outbox.put("#team", Values::init("text", "too early"));
    EXPECT_TRUE(capture.contains("Outbox not started."));
  }
  outbox.startWithTag("#me");
  expectThrowWith<IllegalStateException>([&] { outbox.startWithTag("#me"); },
                                         "Outbox already started.");
  expectThrowWith<IllegalArgumentException>(
      [&] { outbox.put("bob", Values()); }, "Value must be either a UID or a keyword. Value: bob.");
  // After start, fetchHistory no longer throws, even though nothing answers on the port.
  EXPECT_NO_THROW(outbox.fetchHistory());
}

TEST(Outbox, StartWithUIDBindsTheUIDAndSendsItAsFrom) {
  // Hashing a tag with an empty key gives the UID that startWithUID then accepts.
  const std::string uid = Util::hashIfTag("#someone", "");
  {
    Outbox outbox;
    // The tag itself is refused here; a valid UID has 41 characters starting with '~'.
    expectThrowWith<IllegalArgumentException>(
        [&] { outbox.startWithUID("#someone"); },
        "UID must be 41 character long and start with a '~'. UID: #someone.");
  }
  kova_test::LoopbackPeer peer;
  Outbox outbox;
  Values options;
  options["host"] = "127.0.0.1";
  options["port"] = peer.port();
  outbox.setAPIKeys(PUBLIC_KEY, PRIVATE_KEY, options);
  // Start returns before the peer accepts, so the link is made asynchronously.
  outbox.startWithUID(uid);
  expectThrowWith<IllegalStateException>([&] { outbox.startWithUID(uid); },
                                         "Outbox already started.");
  peer.accept();
  const Values bind = peer.readRecord(PRIVATE_KEY);
  EXPECT_EQ(bind.getString("action"), "bind");
  EXPECT_EQ(bind.getString("uid"), uid);
  // No tag to register (and no fetch before the service speaks): the next
  // command is the put.
  outbox.put("rest", Values::init("text", "hi"));
  const Values put = peer.readRecord(PRIVATE_KEY);
  // Puts carry the bound UID as "from".
  EXPECT_EQ(put.getString("from"), uid);
  EXPECT_EQ(put.getValues("payload").getString("text"), "hi");
}

TEST(Outbox, TagsHashToTheSameUidForEveryClient) {
  Outbox a;
  Outbox b;
  b.setAPIKeys(PUBLIC_KEY, PRIVATE_KEY);
  // a has no keys and b has keys, yet both give the same UID, so the hash does not depend on the
  // client's keys.
  const std::string uid = a.hashIfTag("#team");
  EXPECT_EQ(uid, b.hashIfTag("#team"));
  EXPECT_EQ(uid, Util::hashIfTag("#team", ""));
  EXPECT_TRUE(Util::isUID(uid));
  // A value that is not a tag and a value that is already a UID both pass through unchanged.
  EXPECT_EQ(a.hashIfTag("rest"), "rest");
  EXPECT_EQ(a.hashIfTag(uid), uid);
  Values options;
  // Writes "myseq" into options and returns it; a second call keeps the existing value.
  const std::string seq = a.ensureSequenced(options);
  EXPECT_EQ(options.getString("myseq"), seq);
  EXPECT_EQ(a.ensureSequenced(options), seq);
}

// An Outbox started against a scripted service that has answered the bind.
class OutboxLink : public ::testing::Test {
 protected:
  // Order the client is expected to follow: bind, then a "unit.group" command that is answered,
  // then fetch; each test begins after the fetch.
  void SetUp() override {
    Values options;
    options["host"] = "127.0.0.1";
    options["port"] = peer_.port();
    outbox_->setAPIKeys(PUBLIC_KEY, PRIVATE_KEY, options);
    // "#alias" becomes the default "from" of later puts.
    outbox_->startWithAlias("#me", "#alias");
    peer_.accept();
    ASSERT_EQ(peer_.readRecord(PRIVATE_KEY).getString("action"), "bind");
    const Values subscribe = next();
    ASSERT_EQ(subscribe.getValues("payload").getString("action"), "unit.group");
    answer(subscribe, Values::init("result", "success"));
    ASSERT_EQ(next().getString("action"), "fetch");
  }

  Values next() { return peer_.readRecord(PRIVATE_KEY); }

  // Sends the service's answer to a command: its "myseq" and a payload.
  void answer(const Values& command, const Values& payload) {
    // Echoing the command's "myseq" is what lets the client route this reply to the callback or
    // inbox of that command.
    Values record = Values::init("myseq", command.getString("myseq"));
    record["from"] = "rest";
    record["payload"] = payload;
    peer_.send(Util::toPacket(record, PUBLIC_KEY, PRIVATE_KEY));
  }

  kova_test::LoopbackPeer peer_;
  // Held by pointer so a test can destroy the Outbox mid-test. peer_ is declared first, so it is
  // destroyed after the Outbox.
  std::unique_ptr<Outbox> outbox_ = std::make_unique<Outbox>();
};

TEST_F(OutboxLink, PutFillsAddressesAndKeepsCallerFields) {
  outbox_->put("#team", Values::init("text", "hi"));
  const Values first = next();
  EXPECT_EQ(first.getString("to"), "#team");
  // "target" is the hash of "to".
  EXPECT_EQ(first.getString("target"), Util::hashIfTag("#team", ""));
  EXPECT_EQ(first.getString("from"), "#alias");
  EXPECT_TRUE(first.containsString("myseq"));
  EXPECT_EQ(first.getValues("payload").getString("text"), "hi");

  // Fields the caller supplies, such as "from", "myseq" and any custom key, override or join the
  // defaults.
  Values options = Values::init("from", "#other");
  options["myseq"] = "42";
  options["custom"] = "kept";
  outbox_->put("cloud", Values(), options);
  const Values second = next();
  EXPECT_EQ(second.getString("target"), "cloud");
  EXPECT_EQ(second.getString("from"), "#other");
  EXPECT_EQ(second.getString("myseq"), "42");
  EXPECT_EQ(second.getString("custom"), "kept");
}

TEST_F(OutboxLink, AnswersReachOnlyTheInboxOfTheirPut) {
  Results one;
  Results two;
  const Callback toOne = one.callback();
  const Callback toTwo = two.callback();
  outbox_->put("rest", Values::init("n", "1"), Values(),
               Inbox([toOne](const Values& p, const Values&) { toOne(p); }));
  outbox_->put("rest", Values::init("n", "2"), Values(),
               Inbox([toTwo](const Values& p, const Values&) { toTwo(p); }));
  const Values put1 = next();
  const Values put2 = next();
  // Replies are sent in reverse order, and each still reaches only the inbox of its own put.
  answer(put2, Values::init("answer", "for two"));
  answer(put1, Values::init("answer", "for one"));
  EXPECT_EQ(one.wait(1).front().getString("answer"), "for one");
  EXPECT_EQ(two.wait(1).front().getString("answer"), "for two");
  // Short waits show that no inbox gets a second delivery.
  EXPECT_EQ(one.wait(2, 100ms).size(), 1u);
  EXPECT_EQ(two.wait(2, 100ms).size(), 1u);
}

TEST_F(OutboxLink, OversizePutIsRefusedAndLeavesNoInbox) {
  const std::size_t before = outbox_->notifier().size();
  // A payload of 60000 characters is refused, and the inbox passed with it is not left in the
  // notifier.
  EXPECT_THROW(outbox_->put("rest", Values::init("text", std::string(60000, 'x')), Values(),
                            Inbox([](const Values&, const Values&) {})),
               IllegalArgumentException);
  EXPECT_EQ(outbox_->notifier().size(), before);
}

TEST_F(OutboxLink, UnitOperationResults) {
  Results results;
  const std::string team = Util::hashIfTag("#team", "");
  // Well-formed UIDs: '~' followed by 40 characters, 41 in all.
  const std::string u1 = "~" + std::string(40, '1');
  const std::string u2 = "~" + std::string(40, '2');

  outbox_->resolveTag("#team", results.callback());
  Values command = next();
  EXPECT_EQ(command.getString("target"), "rest");
  EXPECT_EQ(command.getValues("payload").getString("action"), "unit.resolve");
  EXPECT_EQ(command.getValues("payload").getString("uid"), team);
  Values found = Values::init("result", "success");
  // The UIDs go under the dotted member name; got[0] later lists u1 and u2 but not the team's own
  // UID.
  found["response.uids"].append(u1);
  found["response.uids"].append(team);
  found["response.uids"].append(u2);
  answer(command, found);

  outbox_->resolveTag("#team", results.callback());
  command = next();
  // A failure with no response gives error "unknown" and an empty uids array.
  answer(command, Values::init("result", "failure"));

  outbox_->resolveTag("#team", results.callback());
  command = next();
  Values nested = Values::init("result", "success");
  nested["response"]["uids"].append(u1);  // not the dotted member name
  answer(command, nested);

  // The command carries the hashed UIDs in the order given, so "#bb" comes first.
  outbox_->tagsExist({"#bb", "#aa", "#cc"}, results.callback());
  command = next();
  EXPECT_EQ(command.getValues("payload").getString("action"), "unit.exist");
  EXPECT_EQ(command.getValues("payload")["uids"][0].asString(), Util::hashIfTag("#bb", ""));
  Values exist = Values::init("result", "success");
  exist["response.uids"].append(Util::hashIfTag("#aa", ""));
  exist["response.uids"].append(Util::hashIfTag("#bb", ""));
  // The reply lists #aa and #bb but not #cc, so only #aa and #bb come back in "exist", as tags
  // rather than UIDs.
  answer(command, exist);

  outbox_->tagExists("#ab", results.callback());
  // A success with no UIDs gives exists false.
  answer(next(), Values::init("result", "success"));

  Values failure = Values::init("result", "failure");
  failure["response"] = "no such unit";
  // debug false is sent as "no"; the failure's response string becomes the "error" of the result.
  outbox_->registerForPushNotifications("#team", "push-1", false, results.callback());
  command = next();
  EXPECT_EQ(command.getValues("payload").getString("debug"), "no");
  EXPECT_EQ(command.getValues("payload").getString("pushid"), "push-1");
  answer(command, failure);

  outbox_->unsubscribeTag("#team", "#alias", results.callback());
  command = next();
  // Unsubscribing sends "unit.break" with the parent hashed from "#alias"; a success gives an
  // empty Values.
  EXPECT_EQ(command.getValues("payload").getString("action"), "unit.break");
  EXPECT_EQ(command.getValues("payload").getString("parent"), Util::hashIfTag("#alias", ""));
  answer(command, Values::init("result", "success"));

  // The seven results arrive in the order the replies were sent, one per command above.
  const auto got = results.wait(7);
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(util::json::encode(got[0]["uids"]), util::json::encode(JSONArray([&] {
              JSONArray a(Json::arrayValue);
              a.append(u1);
              a.append(u2);
              return a;
            }())));
  EXPECT_EQ(got[1].getString("error"), "unknown");
  EXPECT_TRUE(got[1]["uids"].isArray() && got[1]["uids"].empty());
  EXPECT_TRUE(got[2]["uids"].isArray() && got[2]["uids"].empty());
  ASSERT_EQ(got[3]["exist"].size(), 2u);
  EXPECT_EQ(got[3]["exist"][0].asString(), "#aa");
  EXPECT_EQ(got[3]["exist"][1].asString(), "#bb");
  EXPECT_FALSE(got[4].getBool("exists"));
  EXPECT_EQ(got[5], Values::init("error", "no such unit"));
  EXPECT_EQ(got[6], Values());

  // The tag is checked and the call throws before anything is sent.
  expectThrowWith<IllegalArgumentException>(
      [&] { outbox_->tagExists("a", results.callback()); },
      "Tags must be at least 2 characters long and start with a '#'. Tag: a.");
}

TEST_F(OutboxLink, InboxMayPutAndDestructionWaitsForIt) {
  Results results;
  const Callback done = results.callback();
  // A raw pointer is held; it stays valid because destroying the Outbox waits for the running
  // inbox.
  Outbox* outbox = outbox_.get();
  outbox_->attachInbox(Inbox([outbox, done](const Values& payload, const Values&) {
    // The attached inbox sees every incoming message and acts only on "ping".
    if (payload.getString("text") != "ping") return;
    outbox->put("rest", Values::init("text", "pong"));
    std::this_thread::sleep_for(200ms);
    done(payload);
  }));
  Values ping = Values::init("from", "#peer");
  ping["payload"]["text"] = "ping";
  peer_.send(Util::toPacket(ping, PUBLIC_KEY, PRIVATE_KEY));
  // The pong arrives while the inbox is still sleeping on the worker.
  EXPECT_EQ(next().getValues("payload").getString("text"), "pong");
  // The inbox is still sleeping on the worker thread: destruction waits.
  outbox_.reset();
  // With a zero wait, the result must already be present once reset returns.
  EXPECT_EQ(results.wait(1, 0ms).size(), 1u);
}

TEST_F(OutboxLink, CloseStopsTheLinkAndResumeBringsItBack) {
  outbox_->close();
  EXPECT_TRUE(peer_.closedByPeer());
  // A put made while closed is held and is sent after the new bind that follows resume.
  outbox_->put("rest", Values::init("text", "while closed"));
  outbox_->resume();
  peer_.accept();
  EXPECT_EQ(next().getString("action"), "bind");
  EXPECT_EQ(next().getValues("payload").getString("text"), "while closed");
  // Resume does not clear the started state.
  expectThrowWith<IllegalStateException>([&] { outbox_->startWithTag("#again"); },
                                         "Outbox already started.");
}

}  // namespace
}  // namespace orvex::outbox
