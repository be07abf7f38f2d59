// The reference message service as a process: its limits, its retention of
// records, its signals and its command line.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "integration/outbox_relay_harness.h"
#include "support/python.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace kova_test {
namespace {

using orvex::Values;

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
      {"--listen 127.0.0.1:0 --keys " + dir.file("missing") + data, 1, "cannot read keys file"},
      {"--listen 127.0.0.1:0 --keys " + dir.file("short") + data, 1, "line 1: API keys must be 32"},
      {"--listen 127.0.0.1:0 --keys " + dir.file("three") + data, 1,
       "line 1: expected a public key"},
      {"--listen 127.0.0.1:0 --keys " + dir.file("twice") + data, 1, "line 2: public key"},
      {"--listen 127.0.0.1:0 --keys " + dir.file("empty") + data, 1, "no API key pair"},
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

}  // namespace
}  // namespace kova_test
