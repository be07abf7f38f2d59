// The command line of `kova`: help, wrong usage, and the commands that are
// not built yet. Each case runs the real binary.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/kova_process.h"

namespace kova_test {
namespace {

// The commands the help test expects. Each must appear in the top-level help at the start of a
// line indented by two spaces and followed by a space, so the name occurring inside other text
// does not count.
const std::vector<std::string> COMMANDS = {"serve", "init", "encrypt", "decrypt", "demo"};

TEST(KovaHelp, TheProgramAndEachCommandSayWhatTheyDoWithAnExample) {
  const KovaResult top = runKova({"--help"});
  EXPECT_EQ(top.status, 0);
  EXPECT_EQ(top.err, "");
  EXPECT_NE(top.out.find("usage: kova COMMAND"), std::string::npos) << top.out;
  EXPECT_NE(top.out.find("Example"), std::string::npos) << top.out;
  for (const std::string& command : COMMANDS) {
    EXPECT_NE(top.out.find("\n  " + command + " "), std::string::npos)
        << command << " is not listed:\n"
        << top.out;
    // --help wins wherever it stands, even after options that are wrong.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{command, "--help"},
          std::vector<std::string>{command, "--no-such-option", "-h"}}) {
      // Both orders are tried: --help right after the command, and -h after an unknown option that
      // would otherwise be a usage error with status 2.
      const KovaResult help = runKova(words);
      EXPECT_EQ(help.status, 0) << command;
      EXPECT_EQ(help.err, "") << command;
      // Each command's help must begin with its own usage line (rfind at 0 is a prefix test) and
      // contain an indented example.
      EXPECT_EQ(help.out.rfind("usage: kova " + command, 0), 0u) << help.out;
      EXPECT_NE(help.out.find("Example:\n  "), std::string::npos) << help.out;
    }
  }
}

TEST(KovaUsage, WrongUsageIsOneLineSayingWhatIsWrongAndStatusTwo) {
  struct Case {
    std::vector<std::string> words;
    std::string says;
  };
  // A missing value is checked in three forms: at the end, as an empty "--data=", and when the
  // next word is another option, which is not taken as the value. Ports must be decimal numbers
  // from 0 to 65535, so 70000, 12ab and -1 all fail. Values with embedded line feeds are refused
  // for both --listen and --data.
  const Case cases[] = {
      {{}, "kova: missing command"},
      {{"frobnicate"}, "kova: unknown command 'frobnicate'"},
      {{"--frobnicate"}, "kova: unknown option --frobnicate"},
      {{"serve"}, "kova serve: missing --data"},
      {{"serve", "--data"}, "kova serve: --data needs a value"},
      {{"serve", "--data="}, "kova serve: --data needs a value"},
      {{"serve", "--data", "--listen", "x"}, "kova serve: --data needs a value"},
      {{"serve", "--data", "d", "--data", "e"}, "kova serve: --data given twice"},
      {{"serve", "--data", "d", "extra"}, "kova serve: unexpected argument 'extra'"},
      {{"serve", "--data", "d", "--password", "secret"}, "kova serve: unknown option --password"},
      {{"serve", "--data", "d", "--relay-port", "70000"},
       "kova serve: --relay-port must be a port number from 0 to 65535, not '70000'"},
      {{"serve", "--data", "d", "--keyserver-port=12ab"},
       "kova serve: --keyserver-port must be a port number from 0 to 65535, not '12ab'"},
      {{"serve", "--data", "d", "--relay-port", "-1"},
       "kova serve: --relay-port must be a port number from 0 to 65535, not '-1'"},
      {{"serve", "--data", "d", "--listen", "0.0.0.0"},
       "kova serve: --listen needs a host name or IPv4 address that clients can reach"},
      {{"serve", "--data", "d", "--listen", "host\nbackend_port=1"},
       "kova serve: --listen needs a host name or IPv4 address that clients can reach"},
      {{"serve", "--data", "d\nkey_path=/tmp"}, "kova serve: --data must not contain control"},
  };
  for (const Case& c : cases) {
    std::string shown;
    // Bracketing each word makes empty words and embedded line feeds visible in a failure message.
    for (const std::string& word : c.words) shown += "[" + word + "] ";
    const KovaResult result = runKova(c.words);
    EXPECT_EQ(result.status, 2) << shown;
    EXPECT_EQ(result.out, "") << shown;
    // Standard error must hold exactly one line feed, at its end, so a message that spans several
    // lines fails here.
    EXPECT_TRUE(isOneLine(result.err)) << shown << result.err;
    EXPECT_EQ(result.err.rfind(c.says, 0), 0u) << shown << result.err;
  }
}

// Standard input is /dev/null by default, so none of these runs can be given a password; each must
// stop on its options with status 2.
TEST(KovaUsage, UserCommandsRefuseMissingOrMalformedOptionsBeforeAskingForAPassword) {
  // A '~' followed by 40 hex digits, which passes the uid check. "alice" and "bob" lack the '~'
  // and are refused.
  const std::string uid = "~0123456789abcdef0123456789abcdef01234567";
  const struct {
    std::vector<std::string> arguments;
    std::string expected;
  } cases[] = {
      {{"init", "--uid", uid}, "kova init: missing --config"},
      {{"encrypt", "--config", "c", "--uid", uid}, "kova encrypt: missing --ns"},
      {{"decrypt", "--config", "c", "--uid", "alice"}, "kova decrypt: --uid needs '~'"},
      {{"encrypt", "--config", "c", "--uid", uid, "--ns", "t", "--allow", "bob"},
       "kova encrypt: --allow needs '~'"},
      {{"encrypt", "--config", "c", "--uid", uid, "--ns", "t", "--serve-keys", "-1"},
       "kova encrypt: --serve-keys needs a number"},
      {{"demo", "--fast"}, "kova demo: "},
  };
  // The demo case only fixes the "kova demo: " prefix, so any one-line usage error for the unknown
  // flag passes.
  for (const auto& c : cases) {
    const KovaResult result = runKova(c.arguments);
    EXPECT_EQ(result.status, 2) << c.expected;
    EXPECT_TRUE(isOneLine(result.err)) << result.err;
    EXPECT_EQ(result.err.rfind(c.expected, 0), 0u) << result.err;
  }
}

}  // namespace
}  // namespace kova_test
