// The message service's link slots under a client that holds many of them:
// fair shares per API key pair and per peer address, and idle bound links
// given up.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "integration/outbox_relay_harness.h"

namespace kova_test {
namespace {

using namespace std::chrono_literals;

// Binds `uid`, puts a record to it and receives it back: what a client
// needs of the service.
void expectServed(RawLink& link, const std::string& uid) {
  const orvex::Values answer = link.subscribe(uid);
  ASSERT_EQ(answer.getString("result"), "success") << answer.toStyledString();
  link.send(RawLink::putCommand(uid, text("served"), "1"));
  const auto received = link.receive(20s);
  ASSERT_TRUE(received) << "nothing delivered";
  EXPECT_TRUE(received->authentic);
  EXPECT_EQ(received->record.getValues("payload").getString("text"), "served");
}

// One holder of an application's key pair binds every slot and sits idle.
// A client of another tenant, and one of the same tenant from another
// address, are still served: each takes a slot from the holder; the holder
// itself gets no more.
TEST(RelayFairShareTest, OneHolderOfAKeyPairCannotShutOutOthers) {
  constexpr int LIMIT = 20;
  RelayHarness relay({"--max-links", std::to_string(LIMIT)});
  std::vector<std::unique_ptr<RawLink>> hoard;
  for (int i = 0; i < LIMIT; ++i) {
    hoard.push_back(std::make_unique<RawLink>(relay.port(), KEYS_A));
    ASSERT_EQ(hoard.back()->bind(testUid("hoard" + std::to_string(i))).getString("result"),
              "success");
  }
  {
    RawLink more(relay.port(), KEYS_A);
    const orvex::Values answer = more.bind(testUid("more"));
    EXPECT_EQ(answer.getString("result"), "failure");
    EXPECT_EQ(answer.getString("response"), "link limit reached");
    EXPECT_TRUE(more.closedByPeer(10s));
  }

  // The oldest of them speaks again (as the client's keepalive does): the
  // slots taken are those of the longest idle.
  ASSERT_EQ(hoard.front()->bind(testUid("hoard0")).getString("result"), "success");

  struct Newcomer {
    std::string name;
    TestKeys keys;
    std::string source;
  };
  const std::vector<Newcomer> newcomers = {
      {"another tenant, same address", KEYS_B, "127.0.0.1"},
      {"same tenant, another address", KEYS_A, "127.0.0.2"},
  };
  std::vector<std::unique_ptr<RawLink>> served;
  for (const Newcomer& newcomer : newcomers) {
    SCOPED_TRACE(newcomer.name);
    served.push_back(std::make_unique<RawLink>(relay.port(), newcomer.keys, 0, newcomer.source));
    expectServed(*served.back(), testUid(newcomer.name));
  }
  std::vector<int> closed;
  for (std::size_t i = 0; i < hoard.size(); ++i) {
    if (hoard[i]->closedByPeer(200ms)) closed.push_back(static_cast<int>(i));
  }
  EXPECT_EQ(closed, (std::vector<int>{1, 2})) << "one slot per newcomer, the longest idle";
  // The first newcomer kept its slot while the second took one.
  served.front()->send(RawLink::putCommand(testUid(newcomers.front().name), text("again"), "2"));
  const auto again = served.front()->receive(20s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->record.getValues("payload").getString("text"), "again");
}

// A bound link whose client says nothing is given up after the idle limit;
// one whose client keeps fetching stays, however long.
TEST(RelayIdleLinkTest, AnIdleBoundLinkIsClosedAndAnActiveOneKept) {
  RelayHarness relay({"--idle-timeout", "2"});
  RawLink idle(relay.port());
  RawLink active(relay.port());
  // Before the idle link's last packet: the limit runs from its bind.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(idle.bind(testUid("idle")).getString("result"), "success");
  const std::string activeUid = testUid("active");
  ASSERT_EQ(active.subscribe(activeUid).getString("result"), "success");

  std::chrono::steady_clock::duration idleFor{};
  bool idleClosed = false;
  // Well past the limit on a loaded machine; the active link fetches
  // between the looks at the idle one.
  while (std::chrono::steady_clock::now() - started < 8s) {
    active.send(fetch());
    if (!idleClosed && idle.closedByPeer(300ms)) {
      idleClosed = true;
      idleFor = std::chrono::steady_clock::now() - started;
    } else if (idleClosed) {
      EXPECT_FALSE(active.closedByPeer(300ms));
    }
  }
  ASSERT_TRUE(idleClosed) << "the idle link was kept";
  EXPECT_GE(idleFor, 1900ms) << "closed before the idle limit";
  active.send(RawLink::putCommand(activeUid, text("still here"), "1"));
  const auto received = active.receive(20s);
  ASSERT_TRUE(received) << "the active link was closed";
  EXPECT_EQ(received->record.getValues("payload").getString("text"), "still here");
}

}  // namespace
}  // namespace kova_test
