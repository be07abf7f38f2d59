// The reference message service's delivery promises, spoken to with raw
// packets: ticket order per link, nothing lost when a link drops, a stream
// that a second fetch does not restart, key pairs that never meet, and
// records bounded in nesting.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "integration/outbox_relay_harness.h"
#include "outbox/util.h"
#include "support/tcp_table.h"

namespace kova_test {
namespace {

using namespace std::chrono_literals;
using orvex::JSONArray;
using orvex::Values;
using orvex::outbox::Util;

std::vector<std::string> ticketRange(int first, int last) {
  std::vector<std::string> tickets;
  for (int t = first; t <= last; ++t) tickets.push_back(std::to_string(t));
  return tickets;
}

// Tickets of the records that arrive on `link` until `count` have come or
// none arrives for two seconds.
std::vector<std::string> receiveTickets(RawLink& link, std::size_t count) {
  std::vector<std::string> tickets;
  while (tickets.size() < count) {
    const auto received = link.receive(2s);
    if (!received) break;
    tickets.push_back(received->record.getString("ticket"));
  }
  return tickets;
}

class RelayDeliveryTest : public ::testing::Test {
 protected:
  // `count` puts to `uid`, numbered from `first`, stored before it returns.
  void putRecords(const std::string& uid, int first, int count) {
    for (int i = first; i < first + count; ++i)
      sender.send(RawLink::putCommand(uid, text(std::to_string(i)), "n"));
    sync();
  }
  // Returns once the relay has handled everything the sender sent before.
  void sync() {
    const std::string myseq = "sync-" + std::to_string(++syncs_);
    sender.send(RawLink::putCommand("rest", unitCommand("unit.exist", ""), myseq));
    const auto answer = sender.receive();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->record.getString("myseq"), myseq);
  }

  // A small write queue per link, so that a backlog waits in the store
  // while new records come in.
  RelayHarness relay{{"--queue-limit", "65536"}};
  RawLink sender{relay.port()};
  int syncs_ = 0;

  void SetUp() override { sender.bind(testUid("sender")); }
};

// While a long backlog streams to a slow reader, new records queue behind
// it: the reader sees every ticket once, in order.
TEST_F(RelayDeliveryTest, BacklogGoesOutBeforeLiveRecordsInTicketOrder) {
  const std::string uid = testUid("ordered");
  putRecords(uid, 1, 800);
  RawLink reader(relay.port(), KEYS_A, 4096);
  reader.subscribe(uid);
  for (int i = 801; i <= 1000; ++i)
    sender.send(RawLink::putCommand(uid, text(std::to_string(i)), "live"));
  EXPECT_EQ(receiveTickets(reader, 1000), ticketRange(1, 1000));
}

// A client resumes with the last ticket it saw; links dropped at random
// points while records keep coming lose nothing and repeat nothing.
TEST_F(RelayDeliveryTest, LinksDroppedAtRandomPointsResumeAfterTheirLastTicket) {
  const std::string uid = testUid("resumer");
  putRecords(uid, 1, 300);
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> cut(1, 200);

  constexpr int TOTAL = 600;
  int put = 300;
  std::vector<std::string> seen;
  std::string last;
  for (int round = 0; static_cast<int>(seen.size()) < TOTAL && round < 100; ++round) {
    RawLink link(relay.port(), KEYS_A, 4096);
    link.subscribe(uid, last);
    // Records keep arriving while this link streams.
    for (int i = 0; i < 30 && put < TOTAL; ++i, ++put)
      sender.send(RawLink::putCommand(uid, text(std::to_string(put + 1)), "live"));
    // Never more than has been put, so that no round waits for silence.
    const int available = put - static_cast<int>(seen.size());
    const int take = std::min(cut(random), available);
    for (const auto& ticket : receiveTickets(link, static_cast<std::size_t>(take))) {
      seen.push_back(ticket);
      last = ticket;
    }
  }  // each link is dropped with records still in flight
  EXPECT_EQ(seen, ticketRange(1, TOTAL));
}

// Puts framed and signed back to back, sent in one write: the relay reads
// them in large batches, which it keeps on its store thread.
std::string burstOf(const std::string& uid, std::size_t count) {
  std::string burst;
  for (std::size_t i = 1; i <= count; ++i) {
    burst += Util::toPacket(RawLink::putCommand(uid, text(std::to_string(i)), "burst"),
                            KEYS_A.publicKey, KEYS_A.privateKey);
  }
  return burst;
}

// A burst to a reader that acknowledges as it reads, so that its fetches
// come while batches are being kept, then leaves right after one more
// acknowledgement sent during another sender's burst: it saw every ticket
// once, in order, and the next link starts after what it acknowledged last.
TEST_F(RelayDeliveryTest, ABurstReachesAStreamingReaderInOrderAndItsAcknowledgementsHold) {
  constexpr std::size_t TOTAL = 3000;
  constexpr std::size_t ACKNOWLEDGED_WHILE_READING = 2000;
  constexpr std::size_t ACKNOWLEDGED_LAST = 2900;
  const std::string uid = testUid("burst-reader");
  {
    RawLink reader(relay.port());
    reader.subscribe(uid);
    sender.sendRaw(burstOf(uid, TOTAL));
    std::vector<std::string> tickets;
    while (tickets.size() < TOTAL) {
      const auto received = reader.receive(10s);
      ASSERT_TRUE(received) << tickets.size() << " received";
      tickets.push_back(received->record.getString("ticket"));
      if (tickets.size() % 100 == 0 && tickets.size() <= ACKNOWLEDGED_WHILE_READING)
        reader.send(fetch(tickets.back()));
    }
    EXPECT_EQ(tickets, ticketRange(1, static_cast<int>(TOTAL)));
    RawLink other(relay.port());
    other.bind(testUid("other-sender"));
    other.sendRaw(burstOf(testUid("nobody-reads"), 10000));
    reader.send(fetch(std::to_string(ACKNOWLEDGED_LAST)));
  }  // gone at once
  RawLink next(relay.port());
  next.subscribe(uid);
  EXPECT_EQ(receiveTickets(next, TOTAL - ACKNOWLEDGED_LAST),
            ticketRange(static_cast<int>(ACKNOWLEDGED_LAST) + 1, static_cast<int>(TOTAL)));
  EXPECT_TRUE(next.receiveAll().empty());
}

// Until a client acknowledges records (a fetch carrying their ticket), a
// fetch without a ticket offers them again: records in a crashed client's
// buffer are not lost. The second fetch of a running stream continues it.
TEST_F(RelayDeliveryTest, RecordsCountAsReceivedOnlyOnceAcknowledged) {
  const std::string uid = testUid("forgetful-client");
  putRecords(uid, 1, 200);
  {
    RawLink crashed(relay.port());
    crashed.subscribe(uid);
    ASSERT_EQ(receiveTickets(crashed, 200).size(), 200u);
  }  // gone without a word
  RawLink again(relay.port(), KEYS_A, 4096);
  again.subscribe(uid);
  again.send(fetch());     // a second fetch, and one asking for everything,
  again.send(fetch("0"));  // while the stream still runs
  EXPECT_EQ(receiveTickets(again, 200), ticketRange(1, 200));
  EXPECT_TRUE(again.receiveAll().empty()) << "nothing twice";

  RawLink acknowledging(relay.port());
  acknowledging.subscribe(uid, "150");
  EXPECT_EQ(receiveTickets(acknowledging, 50), ticketRange(151, 200));
  RawLink next(relay.port());
  next.subscribe(uid);
  EXPECT_EQ(receiveTickets(next, 50), ticketRange(151, 200));
  EXPECT_TRUE(next.receiveAll().empty());
}

// What one API key pair makes (UIDs and their records, units, groups) is out
// of reach of every other key pair, whatever it sends.
TEST_F(RelayDeliveryTest, KeyPairsNeverSeeEachOthersUidsUnitsOrRecords) {
  const std::string victim = testUid("victim");
  const std::string team = Util::hashIfTag("#team", "");
  const std::string member = testUid("member");
  const std::string spy = testUid("spy");
  const auto answerOf = [](RawLink& link, const std::string& keyword, const Values& command) {
    const std::string myseq = Util::unique();
    link.send(RawLink::putCommand(keyword, command, myseq));
    const auto answer = link.receive();
    if (!answer || answer->record.getString("myseq") != myseq) return Values();
    return answer->record.getValues("payload");
  };

  ASSERT_EQ(answerOf(sender, "rest", unitCommand("unit.add", team)).getString("result"), "success");
  ASSERT_EQ(answerOf(sender, "rest", unitCommand("unit.group", member, team)).getString("result"),
            "success");
  putRecords(victim, 1, 2);
  RawLink victimLink(relay.port());
  victimLink.subscribe(victim);
  ASSERT_EQ(receiveTickets(victimLink, 2), ticketRange(1, 2));
  RawLink memberLink(relay.port());
  memberLink.subscribe(member);

  RawLink attacker(relay.port(), KEYS_B);
  attacker.bind(spy);
  // The victim's retained history, and what waits for it.
  RawLink thief(relay.port(), KEYS_B);
  thief.subscribe(victim, "0");
  EXPECT_TRUE(thief.receiveAll().empty());
  // The victim's units.
  Values exist = Values::init("action", "unit.exist");
  exist["uids"].append(team);
  exist["uids"].append(member);
  JSONArray found;
  EXPECT_TRUE(answerOf(attacker, "rest", exist).getJSONArray("response.uids", found));
  EXPECT_EQ(found.size(), 0u);
  EXPECT_EQ(answerOf(attacker, "cloud", unitCommand("unit.resolve", team)).getString("response"),
            "unknown unit");
  EXPECT_EQ(answerOf(attacker, "rest", unitCommand("unit.del", team)).getString("response"),
            "unknown unit");
  EXPECT_EQ(
      answerOf(attacker, "rest", unitCommand("unit.break", member, team)).getString("response"),
      "not grouped");
  // A copy of the victim's group traffic: grouping works, but only in the
  // attacker's own namespace.
  EXPECT_EQ(answerOf(attacker, "rest", unitCommand("unit.group", spy, team)).getString("result"),
            "success");
  RawLink spyLink(relay.port(), KEYS_B);
  spyLink.subscribe(spy);
  // Records for the victim.
  attacker.send(RawLink::putCommand(victim, text("forged"), "f"));
  // A link bound by the victim's key pair does not take another pair's
  // commands.
  victimLink.sendRaw(Util::toPacket(fetch("0"), KEYS_B.publicKey, KEYS_B.privateKey));
  const auto refused = victimLink.receive();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->record.getString("error"), "bad access");

  sender.send(RawLink::putCommand(team, text("to the team"), "t"));
  const auto toMember = memberLink.receive();
  ASSERT_TRUE(toMember);
  EXPECT_EQ(toMember->record.getValues("payload").getString("text"), "to the team");
  EXPECT_TRUE(spyLink.receiveAll().empty());
  EXPECT_TRUE(victimLink.receiveAll().empty()) << "the forged record must not arrive";
  // It went to the attacker's own namespace instead.
  const auto own = thief.receiveAll();
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].record.getValues("payload").getString("text"), "forged");
  exist["uids"] = Json::Value(Json::arrayValue);
  exist["uids"].append(team);
  EXPECT_TRUE(answerOf(sender, "rest", exist).getJSONArray("response.uids", found));
  EXPECT_EQ(found.size(), 1u) << "the attacker could not delete the victim's unit";
}

// A put whose payload is `depth` levels deep ({"n": [[...]]}), in compact
// JSON, signed with KEYS_A and framed: a few hundred bytes even for hundreds
// of levels.
std::string deepPut(const std::string& uid, int depth, const std::string& myseq) {
  const auto levels = static_cast<std::size_t>(depth - 1);
  const std::string payload = "{\"n\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
  const std::string json = "{\"target\":\"" + uid + "\",\"to\":\"" + uid +
                           "\",\"from\":\"#deep\",\"myseq\":\"" + myseq +
                           "\",\"payload\":" + payload + "}";
  return Util::putMetaInfo(
      Util::sign(std::string(1, Util::BODY_MARK) + Util::base64Encode(json, true), KEYS_A.publicKey,
                 KEYS_A.privateKey));
}

TEST_F(RelayDeliveryTest, RecordsNestedTooDeeplyAreRefusedForTheirDepth) {
  const std::string uid = testUid("deep");
  RawLink link(relay.port());
  link.subscribe(uid);
  // The put holds the payload one level below its own.
  link.sendRaw(deepPut(uid, Util::MAX_NESTING_DEPTH - 1, "deepest"));
  const auto delivered = link.receive();
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->record.getString("myseq"), "deepest");
  EXPECT_EQ(delivered->record.getString("ticket"), "1");

  // One level more, and far more in a few hundred bytes.
  for (const int depth : {Util::MAX_NESTING_DEPTH, 220}) {
    SCOPED_TRACE(depth);
    const std::string packet = deepPut(uid, depth, "too deep");
    EXPECT_LT(packet.size(), 1000u);
    link.sendRaw(packet);
    const auto answers = link.receiveAll();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].authentic);
    EXPECT_FALSE(answers[0].record.containsKey("ticket"));
    EXPECT_EQ(answers[0].record.getString("result"), "failure");
    EXPECT_EQ(answers[0].record.getString("response"), "record nested deeper than 64 levels");
  }
  link.send(RawLink::putCommand(uid, text("still served"), "after"));
  const auto after = link.receive();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->record.getString("ticket"), "2");
}

TEST_F(RelayDeliveryTest, TheRelayProbesAnIdleClient) {
  RawLink link(relay.port());
  link.bind(testUid("idle"));
  EXPECT_TRUE(keepAliveArmed(relay.port(), link.localPort(), 60s));
}

}  // namespace
}  // namespace kova_test
