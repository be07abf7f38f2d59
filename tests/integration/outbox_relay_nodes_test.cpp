// Several kova-relay nodes sharing one Redis, as behind a load balancer: a
// record put on any node reaches the links of its UID on every node, once
// and in ticket order; what is stored outlives any one node; and Redis going
// away fails puts visibly until it is back.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "integration/outbox_exchange.h"
#include "integration/outbox_relay_harness.h"
#include "outbox/util.h"
#include "support/log_capture.h"
#include "support/redis_server.h"

namespace kova_test {
namespace {

using namespace std::chrono_literals;
using orvex::Values;

std::vector<std::string> tickets(const std::vector<RawLink::Received>& received) {
  std::vector<std::string> result;
  for (const auto& r : received) result.push_back(r.record.getString("ticket"));
  return result;
}

std::vector<std::string> texts(const std::vector<RawLink::Received>& received) {
  std::vector<std::string> result;
  for (const auto& r : received) result.push_back(r.record.getValues("payload").getString("text"));
  return result;
}

std::vector<std::string> countTo(int last) {
  std::vector<std::string> numbers;
  for (int i = 1; i <= last; ++i) numbers.push_back(std::to_string(i));
  return numbers;
}

class RelayNodesTest : public ::testing::Test {
 protected:
  RedisServer redis;
  RelayHarness first{redis};
  RelayHarness second{redis};
};

// Senders on both nodes put to one UID at once; links of that UID on both
// nodes get every record once, in ticket order, with no gap.
TEST_F(RelayNodesTest, PutsOnEitherNodeReachEveryLinkOfTheUidOnceInTicketOrder) {
  constexpr int EACH = 60;
  const std::string uid = testUid("spread");
  RawLink onFirst(first.port());
  RawLink onSecond(second.port());
  onFirst.subscribe(uid);
  onSecond.subscribe(uid);
  RawLink senderOnFirst(first.port());
  RawLink senderOnSecond(second.port());
  // Written in bursts, so that the puts of both nodes interleave in Redis.
  std::string burstFirst;
  std::string burstSecond;
  for (int i = 0; i < EACH; ++i) {
    burstFirst += orvex::outbox::Util::toPacket(
        RawLink::putCommand(uid, text("a" + std::to_string(i)), "a" + std::to_string(i)),
        KEYS_A.publicKey, KEYS_A.privateKey);
    burstSecond += orvex::outbox::Util::toPacket(
        RawLink::putCommand(uid, text("b" + std::to_string(i)), "b" + std::to_string(i)),
        KEYS_A.publicKey, KEYS_A.privateKey);
  }
  std::thread other([&] { senderOnSecond.sendRaw(burstSecond); });
  senderOnFirst.sendRaw(burstFirst);
  other.join();

  for (RawLink* link : {&onFirst, &onSecond}) {
    const auto received = link->receiveAll(500ms);
    EXPECT_EQ(tickets(received), countTo(2 * EACH));
    // Each sender's records keep their order among themselves.
    int nextA = 0;
    int nextB = 0;
    for (const auto& text : texts(received)) {
      if (text[0] == 'a') {
        EXPECT_EQ(text, "a" + std::to_string(nextA++));
      } else {
        EXPECT_EQ(text, "b" + std::to_string(nextB++));
      }
    }
    EXPECT_EQ(nextA, EACH);
    EXPECT_EQ(nextB, EACH);
  }
}

TEST_F(RelayNodesTest, AnOfflineUidFetchesFromEitherNode) {
  const std::string uid = testUid("offline");
  {
    RawLink sender(first.port());
    for (int i = 1; i <= 3; ++i)
      sender.send(RawLink::putCommand(uid, text(std::to_string(i)), std::to_string(i)));
    // Stored once the sender's next command is answered.
    sender.send(RawLink::putCommand("rest", unitCommand("unit.add", testUid("x")), "sync"));
    ASSERT_TRUE(sender.receive());
  }
  RawLink fromSecond(second.port());
  fromSecond.subscribe(uid);
  const auto received = fromSecond.receiveAll();
  EXPECT_EQ(tickets(received), countTo(3));
  EXPECT_EQ(texts(received), countTo(3));
  for (const auto& r : received) EXPECT_TRUE(r.authentic);
  // Not acknowledged: offered again on the other node.
  RawLink fromFirst(first.port());
  fromFirst.subscribe(uid);
  EXPECT_EQ(tickets(fromFirst.receiveAll()), countTo(3));
  // Acknowledged on one node: the other starts after it.
  fromSecond.send(fetch("2"));
  fromSecond.receiveAll(100ms);
  RawLink again(first.port());
  again.subscribe(uid);
  EXPECT_EQ(tickets(again.receiveAll()), (std::vector<std::string>{"3"}));
  // Another key pair sees none of it.
  RawLink stranger(second.port(), KEYS_B);
  stranger.subscribe(uid, "0");
  EXPECT_TRUE(stranger.receiveAll().empty());
}

// Records, tickets, acknowledgements and groups live in Redis: a node that
// is killed and started again serves them all, and what was put on the other
// node meanwhile.
TEST_F(RelayNodesTest, RestartingOneNodeLosesNothing) {
  const std::string parent = testUid("team");
  const std::string member = testUid("member");
  {
    RawLink admin(first.port());
    admin.send(RawLink::putCommand("rest", unitCommand("unit.group", member, parent), "g"));
    const auto answer = admin.receive();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->record.getValues("payload").getString("result"), "success");
    admin.send(RawLink::putCommand(parent, text("before"), "1"));
    admin.send(RawLink::putCommand("rest", unitCommand("unit.add", testUid("x")), "sync"));
    ASSERT_TRUE(admin.receive());
  }
  first.kill();
  {
    RawLink sender(second.port());
    sender.send(RawLink::putCommand(parent, text("while down"), "2"));
    sender.send(RawLink::putCommand("rest", unitCommand("unit.resolve", parent), "r"));
    const auto resolved = sender.receive();
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->record.getValues("payload").getString("result"), "success");
  }
  first.start();
  RawLink link(first.port());
  link.subscribe(member);
  const auto received = link.receiveAll();
  EXPECT_EQ(tickets(received), countTo(2));
  EXPECT_EQ(texts(received), (std::vector<std::string>{"before", "while down"}));
  link.send(fetch("2"));
  link.receiveAll(100ms);
  first.restart();
  RawLink later(first.port());
  later.subscribe(member);
  EXPECT_TRUE(later.receiveAll().empty()) << "the acknowledgement was kept";
  RawLink sender(second.port());
  sender.send(RawLink::putCommand(member, text("after"), "3"));
  const auto next = later.receive();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->record.getString("ticket"), "3") << "tickets go on where they were";
}

// While Redis is away, a put is answered with a failure on its link, which
// stays open; once Redis is back, puts are stored and reach links on the
// other node again.
TEST_F(RelayNodesTest, PutsFailVisiblyWhileRedisIsAwayAndWorkOnceItIsBack) {
  const std::string uid = testUid("outage");
  RawLink receiver(second.port());
  receiver.subscribe(uid);
  RawLink sender(first.port());
  sender.bind(testUid("sender"));

  redis.stop();
  sender.send(RawLink::putCommand(uid, text("lost"), "during"));
  const auto failure = sender.receive();
  ASSERT_TRUE(failure) << "the put was not answered";
  EXPECT_EQ(failure->record.getString("myseq"), "during");
  EXPECT_EQ(failure->record.getValues("payload").getString("result"), "failure");
  EXPECT_EQ(failure->record.getValues("payload").getString("response"), "internal error");
  EXPECT_TRUE(failure->authentic);
  // The link is still served.
  EXPECT_EQ(sender.bind(testUid("sender")).getString("result"), "success");
  sender.send(RawLink::putCommand("rest", unitCommand("unit.add", uid), "unit"));
  const auto unitFailure = sender.receive();
  ASSERT_TRUE(unitFailure);
  EXPECT_EQ(unitFailure->record.getValues("payload").getString("result"), "failure");

  redis.start();
  // The nodes reconnect within moments; until then puts keep failing.
  std::optional<RawLink::Received> delivered;
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (int attempt = 0; !delivered && std::chrono::steady_clock::now() < until; ++attempt) {
    sender.send(RawLink::putCommand(uid, text("back"), "after" + std::to_string(attempt)));
    const auto answer = sender.receive(200ms);
    if (answer) {
      EXPECT_EQ(answer->record.getValues("payload").getString("result"), "failure");
      std::this_thread::sleep_for(100ms);  // the relay tries Redis again every 250 ms
      continue;
    }
    delivered = receiver.receive(2s);
  }
  ASSERT_TRUE(delivered) << "the relay did not recover";
  EXPECT_EQ(delivered->record.getValues("payload").getString("text"), "back");
  EXPECT_EQ(delivered->record.getString("ticket"), "1");
  EXPECT_TRUE(receiver.receiveAll().empty()) << "delivered more than once";
}

// Two applications with acknowledged puts, one on each node; the first node
// is killed with SIGKILL in the middle of every round and started again.
// Puts made through it are resent and kept once (the repeat window is in
// Redis), and every put reaches the other side once, in order.
TEST_F(RelayNodesTest, KillingANodeLosesNoAcknowledgedPutAndDeliversEachOnce) {
  constexpr int ROUNDS = 20;
  constexpr int PUTS_EACH = 500;
  LogCapture quiet;
  const auto figures = exchange(first.port(), second.port(), ROUNDS, PUTS_EACH, [&](int) {
    first.kill();
    first.start();
  });
  expectEachPutOnce("one node of two killed in every round", figures, 2 * ROUNDS * PUTS_EACH);
}

}  // namespace
}  // namespace kova_test
