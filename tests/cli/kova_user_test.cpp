// The user's side of the kova command: `kova demo` end to end, and
// `kova init` / `encrypt` / `decrypt` between users of one `kova serve`.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "cli/kova_process.h"
#include "cli/serve_fixture.h"
#include "orvex/text.h"
#include "support/temp_dir.h"

namespace kova_test {
namespace {

// Two users' identities, a key wait and both servers; instrumented builds
// are slow.
constexpr std::chrono::seconds COMMAND_TIMEOUT{90};

// Builds a UID of "~" followed by 40 characters drawn from the 16 lowercase hex digits, so each
// user made in a test gets a distinct identity.
std::string newUid() { return "~" + orvex::util::random::generateString(40, "0123456789abcdef"); }

// Gives a child kova process the password through the KOVA_PASSWORD environment entry, plus an
// optional input path; every command in these tests authenticates this way.
ChildSetup as(const std::string& password, const std::string& input = "") {
  return ChildSetup{input, {"KOVA_PASSWORD=" + password}};
}

// The demo's TMPDIR points at a fresh directory, so the final is_empty check shows the demo
// removed everything it created there, and an empty stderr shows no step complained.
TEST(KovaDemoTest, EveryStepWorksIsPrintedAndNothingIsLeftBehind) {
  TempDir tmp;
  const KovaResult demo =
      runKova({"demo"}, COMMAND_TIMEOUT, "kova", ChildSetup{"", {"TMPDIR=" + tmp.path()}});
  ASSERT_EQ(demo.status, 0) << demo.out << demo.err;
  for (const char* step :
       {"Started the message service", "Alice's identity made", "Bob's identity made",
        "Alice encrypted a message for namespace \"team\"",
        "and decrypted: \"Hello Bob, this is Alice. The team meets at nine.\"",
        "refused as a replay: \"Nonce has already been used.\"", "Alice rekeyed \"team\"",
        "Bob fetched the new key and decrypted", "Every step worked"}) {
    // Each step text is searched on its own, so this checks that every step was printed but not
    // the order they came in.
    EXPECT_NE(demo.out.find(step), std::string::npos) << step << "\n" << demo.out;
  }
  // Each step with its time, and two different key IDs.
  EXPECT_TRUE(std::regex_search(demo.out, std::regex(R"( 9\. .*\(\d+\.\d\d s\))"))) << demo.out;
  // Captures the new key ID and the one it replaced from a line like "key ID X (was Y)"; unequal
  // captures show the rekey produced a different key.
  std::smatch keys;
  ASSERT_TRUE(std::regex_search(demo.out, keys, std::regex(R"(key ID (\S+) \(was (\S+)\))")))
      << demo.out;
  EXPECT_NE(keys[1].str(), keys[2].str());
  // The library's log stays out of it: no terminal control sequences.
  EXPECT_EQ(demo.out.find('\033'), std::string::npos) << demo.out;
  // Anything on stderr, such as a library log line routed there, fails the test.
  EXPECT_TRUE(demo.err.empty()) << demo.err;
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// Interrupts a running demo and expects status 1, an "interrupted" note on stderr and an emptied
// TMPDIR, so the SIGINT path cleans up like a normal run.
TEST(KovaDemoTest, CtrlCStopsTheServersAndRemovesTheDirectory) {
  TempDir tmp;
  KovaProcess demo({"demo"}, "kova", ChildSetup{"", {"TMPDIR=" + tmp.path()}});
  // Waiting for the service start line makes the signal land after the servers are up, which is
  // the case under test.
  demo.waitForLine("Started the message service", COMMAND_TIMEOUT);
  demo.signal(SIGINT);
  EXPECT_EQ(demo.wait(COMMAND_TIMEOUT), 1) << demo.out() << demo.err();
  EXPECT_NE(demo.err().find("interrupted"), std::string::npos) << demo.err();
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// Each test gets its own temp directory and its own `kova serve` under "servers"; commands read
// client.config from that directory.
class KovaUserTest : public ::testing::Test {
 protected:
  // Serve's constructor blocks until the server prints its ready line, so a test body never talks
  // to a server that is still starting.
  void SetUp() override { serve_ = std::make_unique<Serve>(dir_.file("servers")); }

  std::string config() const { return dir_.file("servers/client.config"); }

  // A copy of the configuration with one setting changed.
  std::string configWith(const std::string& key, const std::string& value) const {
    std::ifstream in(config());
    const std::string path = dir_.file(key + ".config");
    std::ofstream out(path);
    std::string line;
    while (std::getline(in, line)) {
      out << (line.rfind(key + "=", 0) == 0 ? key + "=" + value : line) << "\n";
    }
    return path;
  }

  // Writes the content in binary mode so the bytes, including a missing final newline, reach the
  // file unchanged; the returned path is what the tests hand to ChildSetup as the child's input.
  std::string input(const std::string& name, const std::string& content) const {
    const std::string path = dir_.file(name);
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Used both to register a UID and, through its status, to test a password: a wrong password
  // gives status 1.
  KovaResult init(const std::string& uid, const std::string& password) const {
    return runKova({"init", "--config", config(), "--uid", uid}, COMMAND_TIMEOUT, "kova",
                   as(password));
  }

  // Members are destroyed in reverse order, so serve_ is destroyed before dir_ and the data
  // directory outlives the server object.
  TempDir dir_;
  std::unique_ptr<Serve> serve_;
};

TEST_F(KovaUserTest, AMessageEncryptedByOneUserIsDecryptedByAnotherWhoFetchesTheKey) {
  const std::string alice = newUid();
  const std::string bob = newUid();
  const std::string carol = newUid();
  // Carol is registered only so her refused decryption can be checked later.
  for (const auto& [uid, password] :
       {std::pair{alice, "alice pw"}, {bob, "bob pw"}, {carol, "carol pw"}}) {
    const KovaResult made = init(uid, password);
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_NE(made.out.find("The identity of " + uid + " is ready"), std::string::npos);
  }
  // A second init loads the same identity.
  EXPECT_EQ(init(bob, "bob pw").status, 0);

  const std::string message = "meet at nine\nsecond line, no newline at the end";
  // The sender runs as a live KovaProcess rather than through runKova, so it is still running
  // while Bob and Carol decrypt; it ends only when signalled below.
  KovaProcess sender({"encrypt", "--config", config(), "--uid", alice, "--ns", "team", "--allow",
                      bob, "--serve-keys", "120"},
                     "kova", as("alice pw", input("message.txt", message)));
  // The closing brace ends the printed protected message; waiting for it makes sender.out()
  // complete before it is saved as message.json for the readers.
  sender.waitForLine("}", COMMAND_TIMEOUT);
  const std::string text = input("message.json", sender.out());
  EXPECT_NE(sender.out().find("\"SENDER\" : \"" + alice + "\""), std::string::npos);
  // The protected message names Alice as sender but must not carry the plaintext.
  EXPECT_EQ(sender.out().find("meet at nine"), std::string::npos);

  const KovaResult read = runKova({"decrypt", "--config", config(), "--uid", bob}, COMMAND_TIMEOUT,
                                  "kova", as("bob pw", text));
  EXPECT_EQ(read.status, 0) << read.err;
  // An exact match shows decryption restores the message byte for byte, including the absent final
  // newline.
  EXPECT_EQ(read.out, message);

  // Alice's whitelist admits Bob only: Carol is told so at once.
  const KovaResult refused = runKova({"decrypt", "--config", config(), "--uid", carol},
                                     COMMAND_TIMEOUT, "kova", as("carol pw", text));
  // Carol's refusal must come as a single stderr line naming Alice as the one who refused, with
  // nothing on stdout.
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(isOneLine(refused.err)) << refused.err;
  EXPECT_NE(refused.err.find(alice + " refused to give key"), std::string::npos) << refused.err;
  EXPECT_TRUE(refused.out.empty());

  sender.signal(SIGINT);
  // Interrupting a key-serving encrypt is a normal end here: status 0, unlike the demo's 1.
  EXPECT_EQ(sender.wait(COMMAND_TIMEOUT), 0) << sender.err();
}

TEST_F(KovaUserTest, RevokeFreesTheUidForANewIdentity) {
  const std::string alice = newUid();
  ASSERT_EQ(init(alice, "first").status, 0);
  const auto revoke = [&](const std::string& password) {
    return runKova({"revoke", "--config", config(), "--uid", alice}, COMMAND_TIMEOUT, "kova",
                   as(password));
  };
  const KovaResult wrong = revoke("not it");
  EXPECT_EQ(wrong.status, 1);
  // rfind(prefix, 0) == 0 is a starts-with test on stderr.
  EXPECT_EQ(wrong.err.rfind("kova revoke: wrong password", 0), 0u) << wrong.err;
  // The identity is untouched by a refused revocation.
  EXPECT_EQ(init(alice, "first").status, 0);

  const KovaResult revoked = revoke("first");
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_NE(revoked.out.find("is revoked"), std::string::npos) << revoked.out;
  // Its files are gone, so encrypting needs a new identity first ...
  const KovaResult none = runKova({"encrypt", "--config", config(), "--uid", alice, "--ns", "x"},
                                  COMMAND_TIMEOUT, "kova", as("first", input("m", "hi")));
  // After revocation the identity's files are gone, so encrypt reports that there is no identity.
  EXPECT_EQ(none.err.rfind("kova encrypt: no identity for " + alice, 0), 0u) << none.err;
  // ... which registers again, with another password.
  const KovaResult again = init(alice, "second");
  // A different password now works, showing the UID was released instead of still being bound to
  // the old identity.
  EXPECT_EQ(again.status, 0) << again.err;
}

TEST_F(KovaUserTest, PasswdSealsTheIdentityUnderTheNewPasswordOnly) {
  const std::string alice = newUid();
  ASSERT_EQ(init(alice, "old").status, 0);
  const auto passwd = [&](const std::string& current, const std::string& next) {
    ChildSetup setup = as(current);
    // The new password travels in KOVA_NEW_PASSWORD next to the current one in KOVA_PASSWORD.
    setup.environment.push_back("KOVA_NEW_PASSWORD=" + next);
    return runKova({"passwd", "--config", config(), "--uid", alice}, COMMAND_TIMEOUT, "kova",
                   setup);
  };
  const KovaResult wrong = passwd("not it", "new");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.err.rfind("kova passwd: wrong password", 0), 0u) << wrong.err;
  EXPECT_EQ(init(alice, "old").status, 0);  // unchanged

  const KovaResult changed = passwd("old", "new");
  ASSERT_EQ(changed.status, 0) << changed.err;
  // Once changed, the old password fails and only the new one opens the identity.
  EXPECT_EQ(init(alice, "old").status, 1);
  EXPECT_EQ(init(alice, "new").status, 0);
  // Nothing of the previous files is left beside the new ones.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.file(""))) {
    EXPECT_NE(entry.path().extension(), ".old") << entry.path();
  }
}

TEST_F(KovaUserTest, EachFailureIsOneLineWithStatusOne) {
  const std::string alice = newUid();
  ASSERT_EQ(init(alice, "right").status, 0);
  const std::string stranger = newUid();
  // A configuration whose only setting holds a value that is neither true nor false.
  const std::string bad = input("bad.config", "automatic_query_enabled=maybe\n");
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string password;
    std::string stdinText;
    std::string expected;
  };
  // Each case gives the arguments, password, stdin text and the expected start of stderr; the
  // bad-configuration prefix ends at ": " because only its start is fixed.
  const std::vector<Case> cases = {
      {"wrong password",
       {"init", "--config", config(), "--uid", alice},
       "wrong",
       "",
       "kova init: wrong password"},
      {"missing configuration",
       {"init", "--config", dir_.file("none"), "--uid", alice},
       "right",
       "",
       "kova init: cannot read the configuration file " + dir_.file("none")},
      {"bad configuration",
       {"init", "--config", bad, "--uid", alice},
       "right",
       "",
       "kova init: bad configuration: "},
      {"not a protected text",
       {"decrypt", "--config", config(), "--uid", alice},
       "right",
       "hello",
       "kova decrypt: standard input is not a protected message"},
      // Only `kova init` registers a UID: a typo must not make a new user.
      {"decrypt without an identity",
       {"decrypt", "--config", config(), "--uid", stranger},
       "pw",
       "{}",
       "kova decrypt: no identity for " + stranger + ": run kova init"},
      {"encrypt without an identity",
       {"encrypt", "--config", config(), "--uid", stranger, "--ns", "team"},
       "pw",
       "hello",
       "kova encrypt: no identity for " + stranger + ": run kova init"},
  };
  // Every failure must give status 1, exactly one stderr line starting with the expected text, and
  // an empty stdout.
  for (const Case& c : cases) {
    const KovaResult result =
        runKova(c.arguments, COMMAND_TIMEOUT, "kova", as(c.password, input("stdin", c.stdinText)));
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_TRUE(isOneLine(result.err)) << c.name << ": " << result.err;
    EXPECT_EQ(result.err.rfind(c.expected, 0), 0u) << c.name << ": " << result.err;
    EXPECT_TRUE(result.out.empty()) << c.name << ": " << result.out;
  }

  // The refused commands registered nothing: the UID is still free.
  EXPECT_EQ(init(stranger, "pw").status, 0);

  // With the servers down, a new user cannot register.
  EXPECT_EQ(serve_->stop(SIGTERM), 0);
  // With the servers stopped by SIGTERM just above (which must exit 0), registering a new UID
  // fails with one line suggesting that `kova serve` is not running.
  const KovaResult down = init(newUid(), "pw");
  EXPECT_EQ(down.status, 1);
  EXPECT_TRUE(isOneLine(down.err)) << down.err;
  EXPECT_NE(down.err.find("is `kova serve` running"), std::string::npos) << down.err;
}

}  // namespace
}  // namespace kova_test
