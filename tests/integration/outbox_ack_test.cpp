// Acknowledged puts: the relay's side on raw links (the acknowledgement, a
// resent put kept once, a relay that gives none) and the message client's
// (the put's outcome, a store that fails for a while, the outbox's limit,
// old and new peers mixed).

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "integration/outbox_relay_harness.h"
#include "orvex/outbox.h"
#include "outbox/util.h"
#include "support/log_capture.h"

namespace kova_test {
namespace {

using namespace std::chrono_literals;
using orvex::Values;
using orvex::outbox::Callback;
using orvex::outbox::Inbox;
using orvex::outbox::Outbox;
using orvex::outbox::OutboxFullException;
using orvex::outbox::Util;

// A put command as a client that asks for acknowledgements builds it.
Values ackedPut(const std::string& target, const std::string& body, const std::string& myseq,
                const std::string& putId) {
  Values command = RawLink::putCommand(target, text(body), myseq);
  command["ack"] = "yes";
  command["putid"] = putId;
  return command;
}

// The next acknowledgement record on the link, skipping anything else.
std::optional<Values> nextAck(RawLink& link, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const auto received = link.receive(std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now()));
    if (!received) return std::nullopt;
    if (received->record.get("action", "").asString() == "ack") return received->record;
  }
  return std::nullopt;
}

std::vector<std::string> texts(const std::vector<RawLink::Received>& received) {
  std::vector<std::string> result;
  for (const auto& r : received) {
    Values payload;
    if (r.record.getValues("payload", payload))
      result.push_back(payload.get("text", "").asString());
  }
  return result;
}

TEST(RelayAckTest, BindAnswerSaysTheRelayAcknowledges) {
  RelayHarness relay;
  RawLink link(relay.port());
  EXPECT_EQ(link.bind(testUid("binder")).get("ack", "").asString(), "yes");
}

// What comes back on the sender's link for a put, by what it asks.
TEST(RelayAckTest, PutIsAcknowledgedOnceStoredOnlyWhenItAsks) {
  struct Case {
    const char* name;
    bool ask;
    bool validTarget;
    const char* expectedResult;  // nullptr: no acknowledgement at all
  };
  const Case cases[] = {
      {"asks", true, true, "success"},
      {"does not ask", false, true, nullptr},
      {"asks, refused target", true, false, "failure"},
  };
  RelayHarness relay;
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    const std::string target = testUid("ack-target" + std::to_string(round));
    RawLink sender(relay.port());
    sender.bind(testUid("ack-sender"));
    const std::string putId = Util::newPutId();
    Values command = ackedPut(c.validTarget ? target : "~short", "hello", "s1", putId);
    if (!c.ask) {
      command.removeMember("ack");
      command.removeMember("putid");
    }
    sender.send(command);
    const auto ack = nextAck(sender, c.expectedResult ? 5s : 500ms);
    if (c.expectedResult == nullptr) {
      EXPECT_FALSE(ack) << "an acknowledgement nobody asked for";
      continue;
    }
    ASSERT_TRUE(ack);
    const Values entries = (*ack)["acks"];
    ASSERT_EQ(entries.size(), 1u);
    const Json::Value& entry = entries[0];
    EXPECT_EQ(entry["myseq"].asString(), "s1");
    EXPECT_EQ(entry["putid"].asString(), putId);
    EXPECT_EQ(entry["result"].asString(), c.expectedResult);
    if (std::string(c.expectedResult) == "success") {
      ASSERT_TRUE(entry["tickets"].isArray());
      EXPECT_EQ(entry["tickets"].size(), 1u);
      // Stored, so the receiver finds it at its next fetch.
      RawLink receiver(relay.port());
      receiver.subscribe(target);
      const auto delivered = receiver.receiveAll(500ms);
      ASSERT_EQ(texts(delivered), std::vector<std::string>{"hello"});
      EXPECT_EQ(delivered[0].record.getString("ticket"), entry["tickets"][0].asString());
      // The request and the identifier are the sender's: the receiver's
      // copy goes without them.
      EXPECT_FALSE(delivered[0].record.containsKey("ack"));
      EXPECT_FALSE(delivered[0].record.containsKey("putid"));
    }
  }
}

// A client resends what it has no acknowledgement for: on the same link, on
// a new one, or to a relay that was killed after storing it. The relay keeps
// it once and acknowledges every copy with the first one's ticket.
TEST(RelayAckTest, ResentPutIsKeptOnceAndAcknowledgedAgain) {
  enum class Between { kNothing, kNewLink, kRelayKilled };
  const struct {
    const char* name;
    Between between;
  } cases[] = {{"same link", Between::kNothing},
               {"new link", Between::kNewLink},
               {"relay killed", Between::kRelayKilled}};
  RelayHarness relay;
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = testUid("resent" + std::to_string(++round));
    const std::string senderUid = testUid("resender");
    const std::string putId = Util::newPutId();
    std::string firstTicket;
    {
      auto sender = std::make_unique<RawLink>(relay.port());
      sender->bind(senderUid);
      sender->send(ackedPut(target, "once", "m1", putId));
      const auto ack = nextAck(*sender);
      ASSERT_TRUE(ack);
      firstTicket = (*ack)["acks"][0]["tickets"][0].asString();
      if (c.between == Between::kNothing) {
        sender->send(ackedPut(target, "once", "m1", putId));
        const auto again = nextAck(*sender);
        ASSERT_TRUE(again);
        EXPECT_EQ((*again)["acks"][0]["tickets"][0].asString(), firstTicket);
        EXPECT_EQ((*again)["acks"][0]["result"].asString(), "success");
      }
    }
    if (c.between == Between::kRelayKilled) {
      relay.kill();
      relay.start();
    }
    if (c.between != Between::kNothing) {
      RawLink sender(relay.port());
      sender.bind(senderUid);
      sender.send(ackedPut(target, "once", "m1", putId));
      const auto again = nextAck(sender);
      ASSERT_TRUE(again);
      EXPECT_EQ((*again)["acks"][0]["tickets"][0].asString(), firstTicket);
    }
    // A new put after the repeats gets the next ticket: nothing was kept.
    RawLink sender(relay.port());
    sender.bind(senderUid);
    sender.send(ackedPut(target, "next", "m2", Util::newPutId()));
    const auto next = nextAck(sender);
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)["acks"][0]["tickets"][0].asString(),
              std::to_string(std::stoll(firstTicket) + 1));

    RawLink receiver(relay.port());
    receiver.subscribe(target);
    EXPECT_EQ(texts(receiver.receiveAll(500ms)), (std::vector<std::string>{"once", "next"}));
  }
}

// A burst of puts on one link: every put is acknowledged once, in records
// that each decode (flushes and records are the relay's to choose).
TEST(RelayAckTest, EveryPutOfABurstIsAcknowledgedOnce) {
  constexpr int PUTS = 1500;
  RelayHarness relay;
  const std::string target = testUid("burst-target");
  RawLink sender(relay.port());
  sender.bind(testUid("burst-sender"));
  std::string burst;
  for (int i = 0; i < PUTS; ++i) {
    burst += Util::toPacket(ackedPut(target, std::to_string(i), std::to_string(i),
                                     Util::putId(std::string(11, 'b'), i + 1)),
                            KEYS_A.publicKey, KEYS_A.privateKey);
  }
  sender.sendRaw(burst);
  std::set<std::string> named;
  while (named.size() < static_cast<std::size_t>(PUTS)) {
    const auto ack = nextAck(sender, 10s);
    ASSERT_TRUE(ack) << named.size() << " acknowledged";
    for (const auto& entry : (*ack)["acks"]) {
      EXPECT_EQ(entry["result"].asString(), "success");
      EXPECT_TRUE(named.insert(entry["putid"].asString()).second) << "named twice";
    }
  }
}

// A relay that predates acknowledgements (or has them off): it says nothing
// of them at the bind, ignores the request and delivers as before.
TEST(RelayAckTest, RelayWithoutAcknowledgementsIgnoresTheRequest) {
  RelayHarness relay({"--no-acks"});
  const std::string target = testUid("no-acks-target");
  RawLink sender(relay.port());
  EXPECT_FALSE(sender.bind(testUid("no-acks-sender")).containsKey("ack"));
  sender.send(ackedPut(target, "plain", "p1", Util::newPutId()));
  EXPECT_FALSE(nextAck(sender, 500ms));
  RawLink receiver(relay.port());
  receiver.subscribe(target);
  EXPECT_EQ(texts(receiver.receiveAll(500ms)), std::vector<std::string>{"plain"});
}

// The outcomes of a client's puts, in order of arrival.
class Outcomes {
 public:
  Callback callback() {
    return Callback([this](const Values& result) {
      std::lock_guard<std::mutex> lock(mutex_);
      results_.push_back(result);
      changed_.notify_all();
    });
  }
  bool waitFor(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return results_.size() >= count; });
  }
  std::vector<Values> results() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Values> results_;  // guarded by mutex_
};

// The metadata of what reached a client's inboxes from peers.
class Arrivals {
 public:
  Inbox inbox() {
    return Inbox([this](const Values& payload, const Values& metadata) {
      if (Util::isKeyword(metadata.get("from", "").asString())) return;  // answers to commands
      std::lock_guard<std::mutex> lock(mutex_);
      metadata_.push_back(metadata);
      texts_.push_back(payload.get("text", "").asString());
      changed_.notify_all();
    });
  }
  bool waitFor(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return metadata_.size() >= count; });
  }
  std::vector<Values> metadata() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return metadata_;
  }
  std::vector<std::string> texts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Values> metadata_;   // guarded by mutex_
  std::vector<std::string> texts_;  // guarded by mutex_
};

// A client on the tag; with an inbox it keeps history, so that it sees each
// record once across reconnects.
std::unique_ptr<Outbox> client(unsigned short port, bool acks, const std::string& tag,
                               const Inbox& inbox = Inbox::NO_INBOX) {
  auto outbox = std::make_unique<Outbox>();
  Values options;
  options["host"] = "127.0.0.1";
  options["port"] = static_cast<int>(port);
  options["acks"] = acks;
  outbox->setAPIKeys(KEYS_A.publicKey, KEYS_A.privateKey, options);
  if (inbox != Inbox::NO_INBOX) {
    outbox->attachInbox(inbox);
    outbox->startHistory(Outbox::HISTORY_NONE);
  }
  outbox->startWithTag(tag);
  return outbox;
}

// Every combination of client and relay delivers; what the client learns
// about its puts, and what the receiver sees, depends on both.
TEST(OutboxAckTest, PutOutcomeByClientAndRelay) {
  constexpr std::size_t PUTS = 30;
  const struct {
    const char* name;
    bool clientAsks;
    bool relayAcknowledges;
    const char* result;
    bool warned;  // the client logs that the relay gives no acknowledgements
  } cases[] = {
      {"both", true, true, "stored", false},
      {"old client", false, true, "sent", false},
      {"old relay", true, false, "sent", true},
      {"neither", false, false, "sent", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    RelayHarness relay(c.relayAcknowledges ? std::vector<std::string>{}
                                           : std::vector<std::string>{"--no-acks"});
    Arrivals arrivals;
    auto receiver = client(relay.port(), false, "#ack-receiver", arrivals.inbox());
    auto sender = client(relay.port(), c.clientAsks, "#ack-sender");
    Outcomes outcomes;
    for (std::size_t i = 0; i < PUTS; ++i) {
      sender->put("#ack-receiver", text(std::to_string(i)), Values(), Inbox::NO_INBOX,
                  outcomes.callback());
    }
    ASSERT_TRUE(outcomes.waitFor(PUTS, 20s)) << outcomes.results().size() << " outcomes";
    ASSERT_TRUE(arrivals.waitFor(PUTS, 20s)) << arrivals.metadata().size() << " arrived";
    for (const auto& result : outcomes.results()) {
      EXPECT_EQ(result.get("result", "").asString(), c.result);
      if (std::string(c.result) == "stored") {
        EXPECT_TRUE(Util::isPutId(result.get("putid", "").asString()));
        EXPECT_EQ(result["tickets"].size(), 1u);
      }
    }
    for (const auto& metadata : arrivals.metadata()) {
      // A relay that acknowledges takes the request and the identifier
      // off; an old one passes them on with the rest of the put (and a
      // client that does not ask puts nothing new on the wire).
      EXPECT_EQ(metadata.containsKey("putid"), c.clientAsks && !c.relayAcknowledges);
      EXPECT_EQ(metadata.containsKey("ack"), c.clientAsks && !c.relayAcknowledges);
    }
    sender.reset();
    receiver.reset();
    EXPECT_EQ(logged(log, "does not acknowledge puts"), c.warned);
  }
}

// While the relay is away, acknowledged puts wait in the outbox up to its
// limit; the next put is refused with a clear error, nothing is dropped,
// and all of them are stored once the relay is back.
TEST(OutboxAckTest, FullOutboxRefusesPutsAndLosesNone) {
  LogCapture quiet;  // the reconnects are loud
  RelayHarness relay;
  Arrivals arrivals;
  auto receiver = client(relay.port(), false, "#full-receiver", arrivals.inbox());
  auto sender = client(relay.port(), true, "#full-sender");
  relay.stop();
  Outcomes outcomes;
  for (std::size_t i = 0; i < Outbox::MAX_UNACKED_PUTS; ++i) {
    sender->put("#full-receiver", text(std::to_string(i)), Values(), Inbox::NO_INBOX,
                outcomes.callback());
  }
  try {
    sender->put("#full-receiver", text("one too many"), Values(), Inbox::NO_INBOX,
                outcomes.callback());
    FAIL() << "a put beyond the limit was accepted";
  } catch (const OutboxFullException& e) {
    EXPECT_NE(std::string(e.what()).find(std::to_string(Outbox::MAX_UNACKED_PUTS)),
              std::string::npos)
        << e.what();
  }
  relay.start();
  ASSERT_TRUE(outcomes.waitFor(Outbox::MAX_UNACKED_PUTS, 120s))
      << outcomes.results().size() << " outcomes";
  for (const auto& result : outcomes.results())
    EXPECT_EQ(result.get("result", "").asString(), "stored");
  ASSERT_TRUE(arrivals.waitFor(Outbox::MAX_UNACKED_PUTS, 60s));
  // Room again.
  EXPECT_NO_THROW(
      sender->put("#full-receiver", text("after"), Values(), Inbox::NO_INBOX, outcomes.callback()));
  ASSERT_TRUE(outcomes.waitFor(Outbox::MAX_UNACKED_PUTS + 1, 20s));
  ASSERT_TRUE(arrivals.waitFor(Outbox::MAX_UNACKED_PUTS + 1, 20s));
  EXPECT_EQ(arrivals.metadata().size(), Outbox::MAX_UNACKED_PUTS + 1);
}

// Holds the write lock of a SQLite file, as another writer would, until
// released.
class WriteLock {
 public:
  explicit WriteLock(const std::string& path) {
    sqlite3* raw = nullptr;
    if (sqlite3_open(path.c_str(), &raw) != SQLITE_OK) {
      sqlite3_close(raw);
      throw std::runtime_error("cannot open " + path);
    }
    db_.reset(raw);
    sqlite3_busy_timeout(raw, 30000);
    if (sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("cannot lock: ") + sqlite3_errmsg(raw));
  }
  void release() {
    if (db_) sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    db_.reset();
  }

 private:
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db_{nullptr, sqlite3_close};
};

// A relay whose store fails for a while answers "internal error": nothing
// was kept. The client puts it again after a pause instead of giving it up,
// and the puts behind it do not overtake it.
TEST(OutboxAckTest, PutIsSentAgainWhileTheStoreFailsAndKeptOnceInOrder) {
  RelayHarness relay;
  if (relay.redis() != nullptr) GTEST_SKIP() << "the store is locked through its SQLite file";
  LogCapture log;
  Arrivals arrivals;
  auto receiver = client(relay.port(), false, "#store-receiver", arrivals.inbox());
  auto sender = client(relay.port(), true, "#store-sender");
  Outcomes outcomes;
  const auto put = [&](const std::string& body) {
    sender->put("#store-receiver", text(body), Values(), Inbox::NO_INBOX, outcomes.callback());
  };
  // Both links up and the store working.
  put("before");
  ASSERT_TRUE(outcomes.waitFor(1, 20s));
  ASSERT_TRUE(arrivals.waitFor(1, 20s));

  WriteLock lock(relay.dataDir() + "/relay.db");
  for (const char* body : {"a", "b", "c"}) put(body);
  // The relay gives up on its store after its busy timeout; the client
  // keeps the puts and says it will try again.
  ASSERT_TRUE(awaitLogged(log, "could not store a put", 1, 60s));
  EXPECT_EQ(outcomes.results().size(), 1u) << "a put reported while its store failed";
  lock.release();

  ASSERT_TRUE(outcomes.waitFor(4, 120s)) << outcomes.results().size() << " outcomes";
  for (const auto& outcome : outcomes.results())
    EXPECT_EQ(outcome.get("result", "").asString(), "stored") << outcome.toStyledString();
  ASSERT_TRUE(arrivals.waitFor(4, 60s));
  // Nothing more comes: each was kept once, in order.
  EXPECT_FALSE(arrivals.waitFor(5, 1s));
  EXPECT_EQ(arrivals.texts(), (std::vector<std::string>{"before", "a", "b", "c"}));
}

// Against a relay that never acknowledges, a put is done once written: the
// outbox does not fill up however many puts go through it.
TEST(OutboxAckTest, RelayThatNeverAcknowledgesDoesNotFillTheOutbox) {
  constexpr std::size_t BATCH = 1000;
  constexpr std::size_t BATCHES = Outbox::MAX_UNACKED_PUTS / BATCH + 2;
  LogCapture log;
  RelayHarness relay({"--no-acks"});
  auto sender = client(relay.port(), true, "#never-acked");
  Outcomes outcomes;
  for (std::size_t batch = 1; batch <= BATCHES; ++batch) {
    for (std::size_t i = 0; i < BATCH; ++i) {
      ASSERT_NO_THROW(sender->put(testUid("never-acked-target"), text("x"), Values(),
                                  Inbox::NO_INBOX, outcomes.callback()));
    }
    ASSERT_TRUE(outcomes.waitFor(batch * BATCH, 30s)) << outcomes.results().size();
  }
  for (const auto& result : outcomes.results())
    EXPECT_EQ(result.get("result", "").asString(), "sent");
  sender.reset();
  EXPECT_TRUE(logged(log, "does not acknowledge puts"));
}

}  // namespace
}  // namespace kova_test
