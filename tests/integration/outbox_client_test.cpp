// The message client (Outbox, Request) against the reference message service.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "integration/outbox_relay_harness.h"
#include "orvex/exception.h"
#include "orvex/hooks.h"
#include "orvex/log.h"
#include "orvex/notifier.h"
#include "orvex/outbox.h"
#include "outbox/request.h"
#include "outbox/util.h"
#include "support/log_capture.h"

namespace kova_test {
namespace {

using namespace std::chrono_literals;
using orvex::JSONArray;
using orvex::Values;
using orvex::outbox::Callback;
using orvex::outbox::Filter;
using orvex::outbox::Hook;
using orvex::outbox::Hooks;
using orvex::outbox::Inbox;
using orvex::outbox::Notifier;
using orvex::outbox::Outbox;
using orvex::outbox::Request;
using orvex::outbox::Util;

// The one limit every wait in this file falls back on: Mailbox::waitFor, await, and the bad-keys
// polling loop all use it unless given another.
constexpr auto WAIT = 15s;

// Messages (payload, options) collected from an inbox, with waiting. The
// service's answers to unit commands (which every catch-all inbox sees too)
// are left out. Declare it before the Outbox that calls it, so that it
// outlives the Outbox's worker thread.
class Mailbox {
 public:
  // One delivery as the inbox got it; both records are copied into the vector, so later reads do
  // not depend on the caller's objects.
  struct Message {
    Values payload;
    Values options;
  };

  Inbox inbox() {
    return Inbox([this](const Values& payload, const Values& options) {
      // The keyword check runs before the lock, so the service's answers never reach messages_ and
      // never count towards waitFor.
      if (Util::isKeyword(options.get("from", "").asString())) return;
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back({payload, options});
      // notify_all wakes every waiter, and each one rechecks its own count in its predicate.
      changed_.notify_all();
    });
  }
  // Waits until at least `count` messages have arrived.
  bool waitFor(std::size_t count, std::chrono::milliseconds timeout = WAIT) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate returns true at once if enough messages are already in and makes spurious
    // wakeups harmless; false means the timeout passed with fewer than count.
    return changed_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
  }
  std::vector<Message> messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy taken under the lock, so a caller can iterate it while the worker keeps
    // appending.
    return messages_;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> result;
    // Built from a messages() snapshot; a message without "text" gives an empty string, so
    // positions still line up with messages().
    for (const auto& m : messages()) result.push_back(m.payload.get("text", "").asString());
    return result;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Message> messages_;  // guarded by mutex_
};

// Runs one callback-style operation and waits for its result record.
Values await(const std::function<void(const Callback&)>& operation) {
  // The promise and the once_flag are shared, so a callback that fires after await has thrown
  // keeps them alive; call_once stops a second call from setting the promise twice, which would
  // throw.
  auto promise = std::make_shared<std::promise<Values>>();
  auto once = std::make_shared<std::once_flag>();
  std::future<Values> result = promise->get_future();
  operation(Callback(
      [promise, once](const Values& r) { std::call_once(*once, [&] { promise->set_value(r); }); }));
  // A timeout throws instead of returning a null record, so a test fails at the wait rather than
  // checking fields of nothing.
  if (result.wait_for(WAIT) != std::future_status::ready)
    throw std::runtime_error("no result from the relay");
  return result.get();
}

// The result of a unit operation that succeeded without data: an empty record.
bool emptyRecord(const Values& result) {
  // A unit operation without data may answer with {} or null, and both count; any record with a
  // member, "error" for one, does not.
  return (result.isObject() || result.isNull()) && result.empty();
}

std::vector<std::string> strings(const Values& record, const std::string& key) {
  std::vector<std::string> result;
  JSONArray array;
  // A missing or non-array key gives an empty vector, so comparing against {} covers both an
  // absent key and an empty array.
  if (!record.getJSONArray(key, array)) return result;
  for (Json::ArrayIndex i = 0; i < array.size(); ++i) result.push_back(array[i].asString());
  return result;
}

// Reads the captured log under the logger's lock (worker threads write to it).
bool logContains(const LogCapture& capture, const std::string& line) {
  std::lock_guard<std::mutex> lock(orvex::Log::mutex);
  return capture.contains(line);
}

class OutboxAgainstRelayTest : public ::testing::Test {
 protected:
  // Each call makes a new, unstarted client aimed at this fixture's relay; tests attach inboxes
  // and hooks before calling a start method.
  std::unique_ptr<Outbox> client(const TestKeys& keys = KEYS_A) {
    auto outbox = std::make_unique<Outbox>();
    Values options;
    options["host"] = "127.0.0.1";
    options["port"] = static_cast<int>(relay.port());
    outbox->setAPIKeys(keys.publicKey, keys.privateKey, options);
    return outbox;
  }
  // Returns once the client's link is bound and served: the answer to a
  // unit command has come back.
  static void waitUntilServed(Outbox& outbox, const std::string& tag) {
    // Only the client's own tag is asked about, and it exists only once the service has handled
    // its start. Being a fatal assertion inside a helper, a failure returns from this function
    // only, not from the calling test.
    ASSERT_TRUE(await([&](const Callback& cb) { outbox.tagExists(tag, cb); }).getBool("exists"));
  }

  // A fixture member, so each test gets its own relay; it is destroyed after the test body's
  // clients.
  RelayHarness relay;
};

TEST_F(OutboxAgainstRelayTest, TwoClientsPutAndAnswerMatchedByMyseq) {
  Mailbox first, second;
  auto alice = client(KEYS_A);
  auto bob = client();
  // A raw pointer is captured so that the handler, which bob itself stores, does not own bob.
  Outbox* bobPtr = bob.get();
  // Bob answers every message to its sender's alias, keeping its "myseq".
  const Filter fromClients([](const Values&, const Values& options) {
    return !Util::isKeyword(options.get("from", "").asString());
  });
  bob->attachInbox(Inbox([bobPtr](const Values& payload, const Values& options) {
                     // Echoing "myseq" is what routes each answer to the inbox passed with the
                     // matching put on alice's side: "one" to first, "two" to second.
                     Values answerOptions = Values::init("myseq", options.getString("myseq"));
                     bobPtr->put(options.getString("from"),
                                 text("re: " + payload.getString("text")), answerOptions);
                   }),
                   fromClients);
  bob->startWithTag("#bob");
  alice->startWithTag("#alice");

  alice->put("#bob", text("one"), Values(), first.inbox());
  alice->put("#bob", text("two"), Values(), second.inbox());
  ASSERT_TRUE(first.waitFor(1));
  ASSERT_TRUE(second.waitFor(1));
  waitUntilServed(*alice, "#alice");  // anything else in flight has arrived by now
  waitUntilServed(*bob, "#bob");
  EXPECT_EQ(first.texts(), std::vector<std::string>{"re: one"});
  EXPECT_EQ(second.texts(), std::vector<std::string>{"re: two"});
  const auto answer = first.messages().at(0).options;
  EXPECT_EQ(answer.getString("from"), "#bob");
  EXPECT_EQ(answer.getString("to"), "#alice");
  EXPECT_TRUE(answer.containsString("ticket"));
}

TEST_F(OutboxAgainstRelayTest, EveryUnitOperationGivesItsResultRecord) {
  auto ops = client();
  ops->startWithTag("#ops");
  Outbox& o = *ops;
  const std::string member = "#member";

  // registerTag returns no data on success, so only an empty record passes.
  EXPECT_TRUE(emptyRecord(await([&](const Callback& cb) { o.registerTag("#t1", cb); })));
  EXPECT_TRUE(await([&](const Callback& cb) { o.tagExists("#t1", cb); }).getBool("exists"));
  EXPECT_FALSE(await([&](const Callback& cb) { o.tagExists("#nobody", cb); }).getBool("exists"));
  EXPECT_EQ(strings(await([&](const Callback& cb) {
                      // "#nobody" is left out of "exist"; "#ops" is the client's own tag,
                      // registered by startWithTag.
                      o.tagsExist({"#t1", "#nobody", "#ops"}, cb);
                    }),
                    "exist"),
            (std::vector<std::string>{"#ops", "#t1"}));

  EXPECT_TRUE(emptyRecord(await([&](const Callback& cb) { o.subscribeTag(member, "#t1", cb); })));
  // The group resolves to the member's hash, not to the tag, so the expected value goes through
  // hashIfTag.
  EXPECT_EQ(strings(await([&](const Callback& cb) { o.resolveTag("#t1", cb); }), "uids"),
            std::vector<std::string>{o.hashIfTag(member)});
  EXPECT_TRUE(emptyRecord(await([&](const Callback& cb) { o.unsubscribeTag(member, "#t1", cb); })));
  // A second unsubscribe of the same member gives the "not grouped" error instead of an empty
  // record.
  EXPECT_EQ(
      await([&](const Callback& cb) { o.unsubscribeTag(member, "#t1", cb); }).getString("error"),
      "not grouped");
  EXPECT_EQ(strings(await([&](const Callback& cb) { o.resolveTag("#t1", cb); }), "uids"),
            std::vector<std::string>{});

  EXPECT_TRUE(emptyRecord(await(
      [&](const Callback& cb) { o.registerForPushNotifications("#ops", "device-7", true, cb); })));
  EXPECT_TRUE(emptyRecord(await([&](const Callback& cb) { o.unregisterTag("#t1", cb); })));
  // After unregisterTag, the same call again gives "unknown unit" and no longer an empty record.
  EXPECT_EQ(await([&](const Callback& cb) { o.unregisterTag("#t1", cb); }).getString("error"),
            "unknown unit");
  const Values unresolved = await([&](const Callback& cb) { o.resolveTag("#t1", cb); });
  EXPECT_EQ(unresolved.getString("error"), "unknown unit");
  EXPECT_EQ(strings(unresolved, "uids"), std::vector<std::string>{});
  // strings() cannot tell an absent key from an empty array, so isMember checks that "uids" is
  // present though empty.
  EXPECT_TRUE(unresolved.isMember("uids"));
}

TEST_F(OutboxAgainstRelayTest, StartWithAliasGroupsTheClientUnderTheAlias) {
  Mailbox inbox;
  auto member = client();
  member->attachInbox(inbox.inbox());
  member->startWithAlias("#crew-1", "#crew");
  // The alias "#crew" exists only once startWithAlias has grouped the client, so this also proves
  // the member is reachable before the put below.
  waitUntilServed(*member, "#crew");

  auto sender = client();
  sender->startWithTag("#captain");
  sender->put("#crew", text("all hands"));
  ASSERT_TRUE(inbox.waitFor(1));
  EXPECT_EQ(inbox.texts(), std::vector<std::string>{"all hands"});
}

TEST_F(OutboxAgainstRelayTest, HistoryDropsTheRepeatedTicketAndTheNextFetchCarriesTheLast) {
  auto sender = client();
  sender->startWithTag("#archivist");
  for (const char* t : {"m1", "m2", "m3"}) sender->put("#reader", text(t));
  waitUntilServed(*sender, "#archivist");  // answered after the three puts were stored

  Mailbox inbox;
  std::mutex mutex;
  // The hook and the history callback run on the client's thread; these vectors are read on the
  // test thread.
  std::vector<Values> fetches;        // guarded by mutex
  std::vector<std::string> reported;  // guarded by mutex
  auto reader = client();
  reader->attachInbox(inbox.inbox());
  // Installed before startWithTag, so the very first fetch passes through it.
  reader->hooks().beforeSend(
      Filter([](const Values& payload, const Values&) {
        return payload.get("action", "").asString() == "fetch";
      }),
      Hook([&](const Values& payload, const Values& options, const Callback& next) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          fetches.push_back(payload);
        }
        // A hook forwards by handing next a record with "payload" and "options"; without the call
        // to next the fetch would never go out.
        Values passed;
        passed["payload"] = payload;
        passed["options"] = options;
        next(passed);
      }));
  // The history starts at ticket 1: the relay's first record repeats it.
  reader->startHistory("1", Callback([&](const Values& r) {
                         std::lock_guard<std::mutex> lock(mutex);
                         reported.push_back(r.getString("ticket"));
                       }));
  reader->startWithTag("#reader");
  // Two, not three: m1 is the repeated ticket that the history drops.
  ASSERT_TRUE(inbox.waitFor(2));
  waitUntilServed(*reader, "#reader");
  EXPECT_EQ(inbox.texts(), (std::vector<std::string>{"m2", "m3"}));

  // A manual fetch, which should carry "3", the last ticket received.
  reader->fetchHistory();
  waitUntilServed(*reader, "#reader");
  // The lock is held through the checks, so neither the hook nor the callback can append while the
  // vectors are read.
  std::lock_guard<std::mutex> lock(mutex);
  // The first fetch and the one asked for above; on a slow machine the
  // timed acknowledgement may add one between them, carrying a ticket too.
  ASSERT_GE(fetches.size(), 2u);
  EXPECT_FALSE(fetches[0].isMember("ticket")) << "no ticket seen before the first fetch";
  for (std::size_t i = 1; i < fetches.size(); ++i) EXPECT_TRUE(fetches[i].isMember("ticket"));
  EXPECT_EQ(fetches.back().getString("ticket"), "3");
  EXPECT_NE(std::find(reported.begin(), reported.end(), "3"), reported.end());
  EXPECT_EQ(inbox.texts().size(), 2u) << "the fetch after ticket 3 brings nothing new";
}

// A client that received a few records and then has nothing more to say
// still acknowledges them, within seconds and without a new link: a second
// link of the same UID that asks for what is unacknowledged gets nothing.
TEST_F(OutboxAgainstRelayTest, AnIdleClientAcknowledgesWhatItReceivedWithinSeconds) {
  auto sender = client();
  sender->startWithTag("#talker");
  for (const char* t : {"m1", "m2", "m3"}) sender->put("#idler", text(t));
  waitUntilServed(*sender, "#talker");

  Mailbox inbox;
  auto reader = client();
  reader->attachInbox(inbox.inbox());
  reader->startHistory(Outbox::HISTORY_NONE, Callback::NO_CALLBACK);
  reader->startWithTag("#idler");
  ASSERT_TRUE(inbox.waitFor(3));

  // The UID the relay files "#idler"'s records under; the probe subscribes as a second link of
  // that UID.
  const std::string uid = Util::hashIfTag("#idler", "");
  // Each call opens a new link and counts the records carrying a payload that arrive within 500ms,
  // so each call returns what is still unacknowledged.
  const auto unacknowledged = [&] {
    RawLink probe(relay.port());
    probe.subscribe(uid);
    std::size_t records = 0;
    for (const auto& received : probe.receiveAll(500ms)) {
      if (received.record.isMember("payload")) ++records;
    }
    return records;
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::size_t left = unacknowledged();
  while (left != 0 && std::chrono::steady_clock::now() < deadline) left = unacknowledged();
  EXPECT_EQ(left, 0u) << "records the idle client received are still unacknowledged";
  EXPECT_EQ(inbox.texts(), (std::vector<std::string>{"m1", "m2", "m3"}));
}

TEST_F(OutboxAgainstRelayTest, ARecordForAnOfflineUidIsDeliveredAfterARelayRestart) {
  {
    auto sender = client();
    sender->startWithTag("#early");
    sender->put("#sleeper", text("good morning"));
    waitUntilServed(*sender, "#early");
  }
  relay.restart();
  Mailbox inbox;
  auto sleeper = client();
  sleeper->attachInbox(inbox.inbox());
  sleeper->startWithTag("#sleeper");
  ASSERT_TRUE(inbox.waitFor(1));
  EXPECT_EQ(inbox.texts(), std::vector<std::string>{"good morning"});
  // The sender's tag is still given as "from" after the restart.
  EXPECT_EQ(inbox.messages().at(0).options.getString("from"), "#early");
}

TEST_F(OutboxAgainstRelayTest, APutMadeWhileTheRelayIsDownIsDeliveredWhenItReturns) {
  Mailbox inbox;
  auto alice = client();
  auto bob = client();
  bob->attachInbox(inbox.inbox());
  alice->startWithTag("#alice");
  bob->startWithTag("#bob");
  waitUntilServed(*alice, "#alice");
  waitUntilServed(*bob, "#bob");

  // The put is made with no relay to take it, so the client must keep it and send it after the
  // relay returns.
  relay.stop();
  alice->put("#bob", text("queued while down"));
  relay.start();
  ASSERT_TRUE(inbox.waitFor(1));
  // Once bob's command has been answered, a duplicate delivery would already be in the inbox for
  // the check below.
  waitUntilServed(*bob, "#bob");
  EXPECT_EQ(inbox.texts(), std::vector<std::string>{"queued while down"})
      << "delivered exactly once";
}

// Whatever put() accepts fits the relay's copy of it, "ticket" added: the
// largest put a client accepts is delivered, not refused on the way (which,
// without an answer inbox, would lose it silently).
TEST_F(OutboxAgainstRelayTest, TheLargestPutTheClientAcceptsIsDelivered) {
  // The same "myseq" on the probes and on the real put keeps the options part the same size in
  // both.
  const Values options = Values::init("myseq", "same size for every put");
  // The largest text accepted, found on a client whose service is away, so
  // that the probes go nowhere.
  Outbox probe;
  Values away;
  away["host"] = "127.0.0.1";
  away["port"] = 9;
  probe.setAPIKeys(KEYS_A.publicKey, KEYS_A.privateKey, away);
  probe.startWithTag("#sizer");
  // put() refuses an oversized put by throwing at once, which the probe turns into false; any
  // other exception propagates.
  const auto accepted = [&](std::size_t length) {
    try {
      probe.put("#receiver", text(std::string(length, 'x')), options);
      return true;
    } catch (const orvex::IllegalArgumentException&) {
      return false;
    }
  };
  // Binary search, keeping accepted(fits) true and accepted(tooLong) false; the first middle is
  // (1000 + 100000) / 2 = 50500, which becomes the new fits if accepted and the new tooLong if
  // not. It stops when the two bounds are adjacent, leaving fits as the largest accepted length.
  std::size_t fits = 1000;
  std::size_t tooLong = 100000;
  ASSERT_TRUE(accepted(fits));
  ASSERT_FALSE(accepted(tooLong));
  while (tooLong - fits > 1) {
    const std::size_t middle = (fits + tooLong) / 2;
    (accepted(middle) ? fits : tooLong) = middle;
  }

  Mailbox inbox;
  auto receiver = client();
  receiver->attachInbox(inbox.inbox());
  receiver->startWithTag("#receiver");
  waitUntilServed(*receiver, "#receiver");
  auto sender = client();
  // The same tag as the probe, so the relay's copy matches what the probe measured.
  sender->startWithTag("#sizer");
  sender->put("#receiver", text(std::string(fits, 'x')), options);
  ASSERT_TRUE(inbox.waitFor(1));
  // The full length arrives, so the put was neither refused nor shortened on the way.
  EXPECT_EQ(inbox.messages().at(0).payload.getString("text").size(), fits);
}

TEST_F(OutboxAgainstRelayTest, WrongApiKeysAreLoggedAsBadAccess) {
  // Two failures: keys the relay does not know, and a known public key paired with another pair's
  // private key.
  const std::vector<TestKeys> wrong = {KEYS_UNKNOWN, {KEYS_A.publicKey, KEYS_B.privateKey}};
  for (const auto& keys : wrong) {
    SCOPED_TRACE(keys.publicKey);
    LogCapture capture;
    auto intruder = client(keys);
    intruder->startWithTag("#intruder");
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    // Polls through logContains, since the client's worker may still be writing to the log.
    while (!logContains(capture, "BAD ACCESS (API keys)") &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    // The client is destroyed before the plain contains check below.
    intruder.reset();
    EXPECT_TRUE(capture.contains("BAD ACCESS (API keys)"));
  }
  // The relay still serves the right keys.
  auto fine = client();
  fine->startWithTag("#fine");
  waitUntilServed(*fine, "#fine");
}

TEST_F(OutboxAgainstRelayTest, HooksRunAtAllFourPoints) {
  Mailbox inbox;
  auto alice = client();
  auto bob = client();
  bob->attachInbox(inbox.inbox());

  // Hooks outlive this scope's locals: capture by value only.
  const auto pass = [](Values payload, Values options, const Callback& next) {
    Values passed;
    passed["payload"] = payload;
    passed["options"] = options;
    next(passed);
  };
  // Only commands with a "payload" member are puts, so other commands skip the beforeSend hook.
  const Filter puts(
      [](const Values& payload, const Values&) { return payload.isMember("payload"); });
  alice->hooks().afterPut(Filter::NO_FILTER,
                          Hook([pass](const Values& p, const Values& o, const Callback& next) {
                            // The stamp added after the put shows up in bob's options, so changes
                            // made at afterPut reach the relay.
                            Values options = o;
                            options["stamp"] = "afterPut";
                            pass(p, options, next);
                          }));
  alice->hooks().beforeSend(puts,
                            Hook([pass](const Values& p, const Values& o, const Callback& next) {
                              // Returning without calling next drops the command, so "held" is
                              // never sent.
                              if (p["payload"].get("hold", false).asBool())
                                return;  // held back for good
                              Values command = p;
                              command["payload"]["beforeSend"] = true;
                              pass(command, o, next);
                            }));
  bob->hooks().afterReceive(Filter::NO_FILTER,
                            Hook([pass](const Values& p, const Values& o, const Callback& next) {
                              Values record = p;
                              // Records without a payload, such as answers, pass through
                              // unchanged.
                              if (record.isMember("payload"))
                                record["payload"]["afterReceive"] = true;
                              pass(record, o, next);
                            }));
  bob->hooks().beforeNotify(Filter::NO_FILTER,
                            Hook([pass](const Values& p, const Values& o, const Callback& next) {
                              // At beforeNotify the hook sees the payload itself, which is what
                              // the inbox gets.
                              Values payload = p;
                              payload["beforeNotify"] = true;
                              pass(payload, o, next);
                            }));
  alice->startWithTag("#alice");
  bob->startWithTag("#bob");

  Values held = text("held");
  held["hold"] = true;
  alice->put("#bob", held);
  alice->put("#bob", text("hooked"));
  ASSERT_TRUE(inbox.waitFor(1));
  // Waiting on both clients gives the held put time to arrive, were it going to.
  waitUntilServed(*alice, "#alice");
  waitUntilServed(*bob, "#bob");
  const auto messages = inbox.messages();
  ASSERT_EQ(messages.size(), 1u) << "the held message must not arrive";
  EXPECT_EQ(messages[0].payload.getString("text"), "hooked");
  EXPECT_TRUE(messages[0].payload.getBool("beforeSend"));
  EXPECT_TRUE(messages[0].payload.getBool("afterReceive"));
  EXPECT_TRUE(messages[0].payload.getBool("beforeNotify"));
  EXPECT_EQ(messages[0].options.getString("stamp"), "afterPut");
}

TEST_F(OutboxAgainstRelayTest, AOneShotRequestGetsItsAnswer) {
  // A Request used without an Outbox: its answers reach the inbox through this notifier, and it
  // runs its own empty hooks.
  Notifier notifier;
  Hooks hooks;
  Mailbox inbox;
  notifier.addInbox(inbox.inbox());
  Request request(notifier, hooks, "127.0.0.1", relay.port(), KEYS_A.publicKey, KEYS_A.privateKey,
                  Util::hashIfTag("#requester", ""));
  request.start();
  Values command;
  command["action"] = "unit.add";
  command["uid"] = Util::hashIfTag("#one-shot", "");
  // The "myseq" comes back at the top of the answer record, while the result sits under "payload".
  command["myseq"] = "77";
  request.add(command);
  Values exist;
  exist["action"] = "unit.exist";
  exist["uids"].append(Util::hashIfTag("#one-shot", ""));
  request.add(exist);
  ASSERT_TRUE(inbox.waitFor(2));
  // The checks below rely on the answers arriving in the order the commands were added.
  const auto messages = inbox.messages();
  EXPECT_EQ(messages[0].options.getString("endpoint"), "request");
  EXPECT_EQ(messages[0].payload.getString("myseq"), "77");
  EXPECT_EQ(messages[0].payload.getValues("payload").getString("result"), "success");
  EXPECT_EQ(strings(messages[1].payload.getValues("payload"), "response.uids"),
            std::vector<std::string>{Util::hashIfTag("#one-shot", "")});
  request.stop();
}

}  // namespace
}  // namespace kova_test
