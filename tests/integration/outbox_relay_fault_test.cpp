// The message service under faults: killed without warning while two
// clients talk, links cut in the middle of a packet, and hostile or broken
// input on other links while a well-behaved client is being served.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "integration/flaky_proxy.h"
#include "integration/outbox_exchange.h"
#include "integration/outbox_relay_harness.h"
#include "orvex/outbox.h"
#include "outbox/util.h"
#include "support/abuser.h"
#include "support/log_capture.h"

namespace kova_test {
namespace {

using namespace std::chrono_literals;
using orvex::Values;
using orvex::outbox::Callback;
using orvex::outbox::Inbox;
using orvex::outbox::Outbox;
using orvex::outbox::Util;

// What one application received: the ticket and payload number of each
// record, in arrival order.
class Received {
 public:
  void add(long long ticket, int number) {
    std::lock_guard<std::mutex> lock(mutex_);
    tickets_.push_back(ticket);
    numbers_.push_back(number);
    changed_.notify_all();
  }
  template <typename Predicate>
  bool waitUntil(std::chrono::milliseconds limit, Predicate done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(tickets_); });
  }
  std::vector<long long> tickets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tickets_;
  }
  std::vector<int> numbers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return numbers_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<long long> tickets_;  // guarded by mutex_
  std::vector<int> numbers_;        // guarded by mutex_
};

// An application with history on the tag `tag`, reaching the relay on `port`.
std::unique_ptr<Outbox> startClient(unsigned short port, const std::string& tag,
                                    Received& received) {
  auto client = std::make_unique<Outbox>();
  Values options;
  options["host"] = "127.0.0.1";
  options["port"] = static_cast<int>(port);
  client->setAPIKeys(KEYS_A.publicKey, KEYS_A.privateKey, options);
  client->attachInbox(Inbox([&received](const Values& payload, const Values& metadata) {
    if (Util::isKeyword(metadata.get("from", "").asString())) return;  // answers to commands
    received.add(std::stoll(metadata.getString("ticket")), payload.getInt("n"));
  }));
  client->startHistory(Outbox::HISTORY_NONE);
  client->startWithTag(tag);
  return client;
}

// A round trip through the client's link: every put queued before it has
// been written once the answer arrives. An answer may come after its attempt
// gave up, so the state it sets outlives the call.
bool roundTrip(Outbox& client, const std::string& tag) {
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    bool answered = false;  // guarded by mutex
  };
  for (int attempt = 0; attempt < 40; ++attempt) {
    auto state = std::make_shared<State>();
    client.tagExists(tag, Callback([state](const Values&) {
                       std::lock_guard<std::mutex> lock(state->mutex);
                       state->answered = true;
                       state->done.notify_all();
                     }));
    std::unique_lock<std::mutex> lock(state->mutex);
    if (state->done.wait_for(lock, 500ms, [&] { return state->answered; })) return true;
  }
  return false;
}

// The tickets the relay's Redis holds for each UID of the tenant KEYS_A: the
// records sets of its UIDs hold "TICKET:CREATED:TAIL".
std::map<std::string, std::set<long long>> storedTicketsInRedis(const RedisServer& redis) {
  std::map<std::string, std::set<long long>> tickets;
  const std::string prefix = "kova:{" + KEYS_A.publicKey + ":";
  for (const auto& key : redis.command({"KEYS", prefix + "*}:records"})) {
    const std::string uid = key.substr(prefix.size(), key.find('}') - prefix.size());
    for (const auto& member : redis.command({"ZRANGE", key, "0", "-1"}))
      tickets[uid].insert(std::stoll(member.substr(0, member.find(':'))));
  }
  return tickets;
}

// The tickets the relay's store holds for each UID of the tenant KEYS_A.
std::map<std::string, std::set<long long>> storedTickets(const RelayHarness& relay) {
  if (relay.redis() != nullptr) return storedTicketsInRedis(*relay.redis());
  const std::string& dataDir = relay.dataDir();
  sqlite3* db = nullptr;
  std::map<std::string, std::set<long long>> tickets;
  if (sqlite3_open_v2((dataDir + "/relay.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    ADD_FAILURE() << "cannot open the relay's store";
    sqlite3_close(db);
    return tickets;
  }
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(db, "SELECT uid, ticket FROM records WHERE tenant = ?", -1, &query, nullptr);
  sqlite3_bind_text(query, 1, KEYS_A.publicKey.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(query) == SQLITE_ROW) {
    tickets[reinterpret_cast<const char*>(sqlite3_column_text(query, 0))].insert(
        sqlite3_column_int64(query, 1));
  }
  sqlite3_finalize(query);
  sqlite3_close(db);
  return tickets;
}

// Puts that ask for no acknowledgement: what a client had written into a
// link that the relay had not yet stored when it died is gone, and the
// client cannot know. Everything that did reach the store must come out
// after the restart, each record once.
TEST(RelayFaultTest, KilledRelayDeliversEveryStoredRecordOnceAfterRestart) {
  constexpr int PUTS_EACH = 500;  // two clients: 1,000 puts
  LogCapture quiet;               // the reconnects are loud
  RelayHarness relay;
  Received atAlice;
  Received atBob;
  auto alice = startClient(relay.port(), "#alice-fault", atAlice);
  auto bob = startClient(relay.port(), "#bob-fault", atBob);
  ASSERT_TRUE(roundTrip(*alice, "#alice-fault"));
  ASSERT_TRUE(roundTrip(*bob, "#bob-fault"));

  std::mutex progressMutex;
  std::condition_variable progressed;
  int sent = 0;
  const auto talk = [&](Outbox& from, const std::string& to) {
    for (int n = 1; n <= PUTS_EACH; ++n) {
      Values payload;
      payload["n"] = n;
      from.put(to, payload);
      {
        std::lock_guard<std::mutex> lock(progressMutex);
        ++sent;
      }
      progressed.notify_all();
      std::this_thread::sleep_for(1ms);
    }
  };
  std::thread aliceTalks(talk, std::ref(*alice), "#bob-fault");
  std::thread bobTalks(talk, std::ref(*bob), "#alice-fault");
  {
    std::unique_lock<std::mutex> lock(progressMutex);
    progressed.wait_for(lock, 20s, [&] { return sent >= PUTS_EACH; });
  }
  relay.kill();
  relay.start();
  aliceTalks.join();
  bobTalks.join();
  ASSERT_TRUE(roundTrip(*alice, "#alice-fault"));
  ASSERT_TRUE(roundTrip(*bob, "#bob-fault"));

  // Everything in the store arrives; the store is read again while waiting,
  // in case a put was still on its way into it.
  const std::string aliceUid = Util::hashIfTag("#alice-fault", "");
  const std::string bobUid = Util::hashIfTag("#bob-fault", "");
  const auto matches = [](const std::set<long long>& expected, const Received& received) {
    const auto tickets = received.tickets();
    return std::set<long long>(tickets.begin(), tickets.end()) == expected;
  };
  auto stored = storedTickets(relay);
  for (const auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until &&
       !(matches(stored[aliceUid], atAlice) && matches(stored[bobUid], atBob));
       stored = storedTickets(relay)) {
    std::this_thread::sleep_for(100ms);
  }
  const auto& forAlice = stored[aliceUid];
  const auto& forBob = stored[bobUid];
  const auto describe = [](const std::set<long long>& expected, const Received& received) {
    std::string text = "stored:";
    for (const long long t : expected) text += " " + std::to_string(t);
    text += "\ndelivered (ticket/number):";
    const auto tickets = received.tickets();
    const auto numbers = received.numbers();
    for (std::size_t i = 0; i < tickets.size(); ++i)
      text += " " + std::to_string(tickets[i]) + "/" + std::to_string(numbers[i]);
    return text;
  };
  EXPECT_TRUE(matches(forAlice, atAlice)) << describe(forAlice, atAlice);
  EXPECT_TRUE(matches(forBob, atBob)) << describe(forBob, atBob);
  alice.reset();
  bob.reset();

  for (const auto* received : {&atAlice, &atBob}) {
    const auto tickets = received->tickets();
    EXPECT_EQ(std::set<long long>(tickets.begin(), tickets.end()).size(), tickets.size())
        << "a record arrived twice";
    EXPECT_TRUE(std::is_sorted(tickets.begin(), tickets.end())) << "out of ticket order";
    const auto numbers = received->numbers();
    EXPECT_EQ(std::set<int>(numbers.begin(), numbers.end()).size(), numbers.size())
        << "a put was stored twice";
  }
  const std::size_t lost = 2 * PUTS_EACH - forAlice.size() - forBob.size();
  // Only what was in flight when the relay died can be missing.
  EXPECT_LT(lost, static_cast<std::size_t>(PUTS_EACH));
  RecordProperty("puts_lost_in_kill_window", static_cast<int>(lost));
  std::cerr << "[ fault    ] puts lost in the kill window: " << lost << " of " << 2 * PUTS_EACH
            << "\n";
}

// With acknowledged puts nothing is lost: the relay is killed with SIGKILL in
// the middle of every round of puts between two applications, and every put
// reaches the other side once, in order. 1,000 puts a round (500 each way).
TEST(RelayFaultTest, KilledRelayLosesNoAcknowledgedPutAndDeliversEachOnce) {
  constexpr int ROUNDS = 20;
  constexpr int PUTS_EACH = 500;
  LogCapture quiet;
  RelayHarness relay;
  const auto figures = exchange(relay.port(), relay.port(), ROUNDS, PUTS_EACH, [&](int) {
    relay.kill();
    relay.start();
  });
  expectEachPutOnce("relay killed in every round", figures, 2 * ROUNDS * PUTS_EACH);
}

// The same with every link of both applications cut at random points (in
// the middle of packets too) by a proxy, again and again.
TEST(RelayFaultTest, LinksCutAtRandomLoseNoAcknowledgedPutAndDeliverEachOnce) {
  constexpr int ROUNDS = 20;
  constexpr int PUTS_EACH = 200;
  LogCapture quiet;
  RelayHarness relay;
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("proxy seed " + std::to_string(seed));
  FlakyProxy aliceProxy(relay.port(), seed, 2000, 20000);
  FlakyProxy bobProxy(relay.port(), seed + 1, 2000, 20000);
  const auto figures = exchange(aliceProxy.port(), bobProxy.port(), ROUNDS, PUTS_EACH, [](int) {});
  EXPECT_GE(aliceProxy.cuts() + bobProxy.cuts(), ROUNDS) << "the links were hardly cut";
  expectEachPutOnce("links cut at random", figures, 2 * ROUNDS * PUTS_EACH);
}

// Records large enough that every cut of the proxy falls inside a packet
// with near certainty; the receiver's link is cut again and again while the
// records keep coming. Each one reaches it once.
TEST(RelayFaultTest, LinkCutInsideAPacketLosesNothing) {
  constexpr int TOTAL = 60;
  LogCapture quiet;
  RelayHarness relay;
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("proxy seed " + std::to_string(seed));
  // A link carries at most a few records before it is cut.
  FlakyProxy proxy(relay.port(), seed, 3000, 12000);
  Received received;
  auto client = startClient(proxy.port(), "#cut-fault", received);

  RawLink sender(relay.port());
  sender.bind(testUid("cut-feeder"));
  const std::string uid = Util::hashIfTag("#cut-fault", "");
  const std::string filler(2500, 'x');
  for (int n = 1; n <= TOTAL; ++n) {
    Values payload;
    payload["n"] = n;
    payload["filler"] = filler;
    sender.send(RawLink::putCommand(uid, payload, std::to_string(n)));
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(received.waitUntil(30s,
                                 [](const std::vector<long long>& tickets) {
                                   return tickets.size() >= static_cast<std::size_t>(TOTAL);
                                 }))
      << received.tickets().size() << " arrived";
  client.reset();
  std::vector<int> expected;
  for (int n = 1; n <= TOTAL; ++n) expected.push_back(n);
  EXPECT_EQ(received.numbers(), expected);
  EXPECT_GE(proxy.cuts(), 3) << "the link was hardly cut";
}

// Sleeps up to `total` in short steps, ending early once `stop` is set.
void pause(const std::atomic<bool>& stop, std::chrono::milliseconds total) {
  for (auto left = total; left > 0ms && !stop; left -= 50ms) std::this_thread::sleep_for(50ms);
}

TEST(RelayFaultTest, MalformedInputOnOtherLinksLeavesAWellBehavedClientServed) {
  LogCapture quiet;
  RelayHarness relay;
  const unsigned short port = relay.port();
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  const std::string uid = testUid("steady");

  std::vector<std::unique_ptr<RawLink>> idle;  // held open, never bound
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<RawLink>(port));

  std::vector<std::unique_ptr<Abuser>> abusers;
  // Random bytes, bound first or not.
  for (int i = 0; i < 4; ++i) {
    abusers.push_back(std::make_unique<Abuser>([port, seed, i](const std::atomic<bool>& stop) {
      std::mt19937 random(seed + i);
      while (!stop) {
        RawLink link(port);
        if (i % 2) link.bind(testUid("noise" + std::to_string(i)));
        std::string noise(1 + random() % 4096, '\0');
        for (auto& c : noise) c = static_cast<char>(random());
        if (i == 3) noise[0] = Util::HEADER_MARK;  // a header with random length letters
        link.sendRaw(noise);
        link.closedByPeer(200ms);
      }
    }));
  }
  // Truncated frames: a header promising more than ever comes, then close.
  abusers.push_back(std::make_unique<Abuser>([port](const std::atomic<bool>& stop) {
    const std::string packet =
        Util::toPacket(text("cut short"), KEYS_A.publicKey, KEYS_A.privateKey);
    for (std::size_t cut = 1; !stop; cut = cut % (packet.size() - 1) + 1) {
      RawLink link(port);
      link.sendRaw(packet.substr(0, cut));
    }
  }));
  // Oversize lengths: the largest frame, filled and overfilled.
  abusers.push_back(std::make_unique<Abuser>([port](const std::atomic<bool>& stop) {
    while (!stop) {
      RawLink link(port);
      link.sendRaw(Util::putMetaInfo(std::string(Util::MAX_PACKET_LENGTH, '3')) +
                   std::string(70000, 'z'));
      link.closedByPeer(500ms);
    }
  }));
  // Deep nesting: as deep as a frame can carry, signed with a valid key.
  abusers.push_back(std::make_unique<Abuser>([port, uid](const std::atomic<bool>& stop) {
    const std::size_t levels = 24000;
    const std::string json =
        "{\"target\":\"" + uid + "\",\"to\":\"" + uid +
        "\",\"from\":\"#deep\",\"myseq\":\"d\",\"payload\":{\"n\":" + std::string(levels, '[') +
        std::string(levels, ']') + "}}";
    const std::string packet = Util::putMetaInfo(
        Util::sign(std::string(1, Util::BODY_MARK) + Util::base64Encode(json, true),
                   KEYS_A.publicKey, KEYS_A.privateKey));
    while (!stop) {
      RawLink link(port);
      link.bind(testUid("deep"));
      link.sendRaw(packet);
      link.receive(1s);
    }
  }));
  // A slow client: one byte a second of a valid bind.
  abusers.push_back(std::make_unique<Abuser>([port](const std::atomic<bool>& stop) {
    RawLink link(port);
    Values command;
    command["action"] = "bind";
    command["uid"] = testUid("slow");
    const std::string packet = Util::toPacket(command, KEYS_A.publicKey, KEYS_A.privateKey);
    for (std::size_t i = 0; i < packet.size() && !stop; ++i) {
      link.sendRaw(packet.substr(i, 1));
      pause(stop, 1s);
    }
  }));

  // Meanwhile the well-behaved client puts to itself and gets every record
  // back promptly.
  RawLink steady(port);
  ASSERT_EQ(steady.subscribe(uid).getString("result"), "success");
  const auto until = std::chrono::steady_clock::now() + 5s;
  int round = 0;
  while (std::chrono::steady_clock::now() < until) {
    ++round;
    Values payload;
    payload["n"] = round;
    steady.send(RawLink::putCommand(uid, payload, std::to_string(round)));
    std::optional<RawLink::Received> answer;
    do {
      answer = steady.receive(3s);
      ASSERT_TRUE(answer) << "no answer in round " << round;
    } while (answer->record.getString("myseq") == "d");  // the deep put, if it got through
    EXPECT_TRUE(answer->authentic);
    EXPECT_EQ(answer->record.getString("myseq"), std::to_string(round));
    std::this_thread::sleep_for(50ms);
  }
  abusers.clear();
  EXPECT_GT(round, 20);
  // Still serving new links once the abuse has ended.
  RawLink late(port);
  EXPECT_EQ(late.bind(testUid("late")).getString("result"), "success");
}

}  // namespace
}  // namespace kova_test
