// The reference message service as a process: its limits, its retention of
// records, its signals and its command line.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "integration/outbox_relay_harness.h"
#include "support/python.h"
#include "support/redis_server.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace kova_test {
namespace {

using namespace std::chrono_literals;

using orvex::Values;

// Tests of the command line and the process alone, the same on every store.
#define KOVA_ONCE_FOR_EVERY_STORE()                \
  if (relaySuitesOnRedis())                        \
  GTEST_SKIP() << "does not depend on the store; " \
                  "runs in the SQLite pass"

TEST(RelaySlowReaderTest, AReaderThatDoesNotKeepUpIsPacedAndGetsEveryRecordInOrder) {
  RelayHarness relay({"--queue-limit", "65536"});
  const std::string slowUid = testUid("slow");
  RawLink slow(relay.port(), KEYS_A, 4096);
  slow.subscribe(slowUid);
  RawLink sender(relay.port());
  sender.bind(testUid("fast"));

  // Far more than the queue limit: what does not fit the slow link's queue
  // waits in the store and follows as the queue drains.
  constexpr int PUTS = 60;
  const std::string big(30000, 'z');
  for (int i = 0; i < PUTS; ++i)
    sender.send(RawLink::putCommand(slowUid, text(big), std::to_string(i)));
  // The sender is still served.
  sender.send(RawLink::putCommand("rest", unitCommand("unit.add", slowUid), "check"));
  const auto answer = sender.receive(std::chrono::seconds(20));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->record.getString("myseq"), "check");

  std::vector<std::string> got;
  while (auto received = slow.receive(std::chrono::seconds(2))) {
    got.push_back(received->record.getString("ticket"));
  }
  std::vector<std::string> expected;
  for (int i = 1; i <= PUTS; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(slow.closedByPeer(std::chrono::milliseconds(200)));
}

TEST(RelayLinkLimitTest, LinksThatDoNotBindInTimeAreClosed) {
  RelayHarness relay({"--bind-timeout", "1"});
  RawLink silent(relay.port());
  RawLink sender(relay.port());
  sender.send(RawLink::putCommand("rest", unitCommand("unit.add", testUid("x")), "1"));
  ASSERT_TRUE(sender.receive());  // authentic, but not bound
  RawLink http(relay.port());
  http.sendRaw("GET /packet/");  // a request that never ends
  RawLink bound(relay.port());
  bound.bind(testUid("bound"));
  const auto started = std::chrono::steady_clock::now();
  for (RawLink* link : {&silent, &sender, &http}) EXPECT_TRUE(link->closedByPeer(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms) << "closed before the deadline";
  // The bound link stays, idle beyond the deadline.
  bound.send(RawLink::putCommand("rest", unitCommand("unit.add", testUid("y")), "2"));
  const auto answer = bound.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->record.getString("myseq"), "2");
}

// At the link limit, links that have not bound make room for new ones, the
// oldest first, so a client that binds is served however many idle links
// are open; when every slot is bound, a new link of the same holders (key
// pair and address) is turned away at its bind.
TEST(RelayLinkLimitTest, AtTheLimitTheOldestUnboundLinkMakesRoom) {
  constexpr int LIMIT = 6;
  RelayHarness relay({"--max-links", std::to_string(LIMIT)});
  std::vector<std::unique_ptr<RawLink>> idle;
  for (int i = 0; i < LIMIT; ++i) idle.push_back(std::make_unique<RawLink>(relay.port()));

  RawLink client(relay.port());
  EXPECT_EQ(client.bind(testUid("client")).getString("result"), "success");
  EXPECT_TRUE(idle[0]->closedByPeer(2s)) << "the oldest idle link makes room";
  // Bind all the others: the relay is full of bound links.
  for (int i = 1; i < LIMIT; ++i) {
    EXPECT_EQ(idle[static_cast<std::size_t>(i)]
                  ->bind(testUid("b" + std::to_string(i)))
                  .getString("result"),
              "success");
  }
  RawLink late(relay.port());
  EXPECT_EQ(late.bind(testUid("late")).getString("result"), "failure");
  EXPECT_TRUE(late.closedByPeer(2s)) << "every link is bound: no room";
  client.send(RawLink::putCommand("rest", unitCommand("unit.add", testUid("z")), "3"));
  ASSERT_TRUE(client.receive());
}

TEST(RelayRetentionTest, RecordsOlderThanTheRetentionTimeAreDropped) {
  RelayHarness relay({"--retention", "1"});
  const std::string uid = testUid("forgetful");
  RawLink sender(relay.port());
  sender.send(RawLink::putCommand(uid, text("old"), "1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  sender.send(RawLink::putCommand(uid, text("new"), "2"));
  RawLink link(relay.port());
  link.bind(uid);
  link.send(fetch("0"));
  const auto received = link.receiveAll();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].record.getValues("payload").getString("text"), "new");
  EXPECT_EQ(received[0].record.getString("ticket"), "2") << "tickets are not reused";
}

TEST(RelaySignalTest, StopsCleanlyOnSigintAndSigterm) {
  KOVA_ONCE_FOR_EVERY_STORE();
  TempDir dir;
  writeFile(dir.file("keys"), KEYS_A.publicKey + " " + KEYS_A.privateKey + "\n");
  for (const std::string signal : {"INT", "TERM"}) {
    SCOPED_TRACE(signal);
    // A fresh output file per run: the previous run's "listening" line must
    // not be mistaken for this relay's readiness.
    const std::string out = dir.file("out-" + signal);
    const std::string script = toolPath("kova-relay") + " --listen 127.0.0.1:0 --keys " +
                               dir.file("keys") + " --data " + dir.file("data") + " > " + out +
                               " & pid=$!; " + "for i in $(seq 200); do grep -q listening " + out +
                               " && break; sleep 0.05; done; kill -" + signal +
                               " $pid; wait $pid; echo status=$?";
    std::string output;
    runCommand("/bin/sh -c '" + script + "'", &output);
    EXPECT_NE(output.find("status=0"), std::string::npos) << output;
  }
}

TEST(RelayCommandLineTest, RefusesBadArgumentsAndKeyFiles) {
  KOVA_ONCE_FOR_EVERY_STORE();
  TempDir dir;
  writeFile(dir.file("good"), KEYS_A.publicKey + " " + KEYS_A.privateKey + "\n");
  writeFile(dir.file("short"), "abc def\n");
  writeFile(dir.file("three"), KEYS_A.publicKey + " " + KEYS_A.privateKey + " extra\n");
  writeFile(dir.file("twice"), KEYS_A.publicKey + " " + KEYS_A.privateKey + "\n" +
                                   KEYS_A.publicKey + " " + KEYS_B.privateKey + "\n");
  writeFile(dir.file("empty"), "# nothing here\n\n");
  const std::string tool = toolPath("kova-relay");
  const std::string data = " --data " + dir.file("data");
  struct Case {
    std::string arguments;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"--keys " + dir.file("good") + data, 2, "missing --listen"},
      {"--listen 127.0.0.1 --keys " + dir.file("good") + data, 2, "HOST:PORT"},
      {"--listen 127.0.0.1:70000 --keys " + dir.file("good") + data, 2, "port must be"},
      {"--listen 127.0.0.1:0 --keys " + dir.file("good") + data + " --retention 0", 2,
       "--retention"},
      {"--listen 127.0.0.1:0 --keys " + dir.file("good") + data + " --bogus 1", 2,
       "unknown argument"},
      {"--listen 127.0.0.1:0 --keys " + dir.file("good") + data + " --max-links 0", 2,
       "--max-links"},
      {"--listen 127.0.0.1:0 --keys " + dir.file("good") + data + " --bind-timeout 0", 2,
       "--bind-timeout"},
      {"--listen 127.0.0.1:0 --keys " + dir.file("good") + data + " --idle-timeout 0", 2,
       "--idle-timeout expects 1 to 86400 seconds"},
      {"--listen 127.0.0.1:0 --keys " + dir.file("good") + data + " --idle-timeout 86401", 2,
       "--idle-timeout expects 1 to 86400 seconds"},
      {"--listen 127.0.0.1:0 --keys " + dir.file("missing") + data, 1, "cannot read keys file"},
      {"--listen 127.0.0.1:0 --keys " + dir.file("short") + data, 1, "line 1: API keys must be 32"},
      {"--listen 127.0.0.1:0 --keys " + dir.file("three") + data, 1,
       "line 1: expected a public key"},
      {"--listen 127.0.0.1:0 --keys " + dir.file("twice") + data, 1, "line 2: public key"},
      {"--listen 127.0.0.1:0 --keys " + dir.file("empty") + data, 1, "no API key pair"},
      {"--listen 127.0.0.1:0 --keys " + dir.file("good"), 2, "missing --data (or --store)"},
      {"--listen 127.0.0.1:0 --keys " + dir.file("good") + data + " --store redis://127.0.0.1:1", 2,
       "exclude each other"},
      {"--listen 127.0.0.1:0 --keys " + dir.file("good") + " --store http://127.0.0.1:1", 2,
       "redis://HOST:PORT[/DB]"},
      {"--listen 127.0.0.1:0 --keys " + dir.file("good") + " --store redis://127.0.0.1", 2,
       "HOST:PORT"},
      {"--listen 127.0.0.1:0 --keys " + dir.file("good") + " --store redis://127.0.0.1:0", 2,
       "port must be 1 to 65535"},
      {"--listen 127.0.0.1:0 --keys " + dir.file("good") + " --store redis://127.0.0.1:6379/16", 2,
       "database must be 0 to 15"},
      {"--listen 127.0.0.1:0 --keys " + dir.file("good") + " --store redis://127.0.0.1:6379/x", 2,
       "database must be 0 to 15"},
      // Port 1 on loopback: nothing listens there.
      {"--listen 127.0.0.1:0 --keys " + dir.file("good") + " --store redis://127.0.0.1:1", 1,
       "cannot reach Redis at redis://127.0.0.1:1/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    std::string output;
    EXPECT_EQ(runCommand(tool + " " + c.arguments, &output), c.status);
    EXPECT_NE(output.find(c.message), std::string::npos) << output;
    EXPECT_EQ(output.find(KEYS_A.privateKey), std::string::npos) << "a private key was printed";
    EXPECT_EQ(output.find(KEYS_B.privateKey), std::string::npos) << "a private key was printed";
  }
}

// State of a relay that did not yet know which key pair owns what cannot be
// handed to any key pair: the relay refuses to start on it.
TEST(RelayCommandLineTest, RefusesStateWithoutOwners) {
  KOVA_ONCE_FOR_EVERY_STORE();
  TempDir dir;
  writeFile(dir.file("keys"), KEYS_A.publicKey + " " + KEYS_A.privateKey + "\n");
  std::filesystem::create_directories(dir.file("data"));
  runPython(
      "import sqlite3\n"
      "db = sqlite3.connect('" +
      dir.file("data/relay.db") +
      "')\n"
      "db.execute('CREATE TABLE records (uid TEXT, ticket INTEGER, body TEXT)')\n"
      "db.commit()\n");
  std::string output;
  EXPECT_EQ(runCommand(toolPath("kova-relay") + " --listen 127.0.0.1:0 --keys " + dir.file("keys") +
                           " --data " + dir.file("data"),
                       &output),
            1);
  EXPECT_NE(output.find("another relay version"), std::string::npos) << output;
}

}  // namespace
}  // namespace kova_test
