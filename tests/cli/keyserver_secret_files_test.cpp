// kova serve hands the key server its secrets as files, never on its
// command line; the key server's side of that contract.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/kova_process.h"
#include "support/temp_dir.h"

namespace kova_test {
namespace {

// Each case appends a different mix of secret options to the same listen and data options. Each
// expects status 2 and the stated message, after the program name, as the first line of standard
// error.
TEST(KeyServerSecretFiles, ASecretGivenTwiceOrUnreadableIsAUsageError) {
  TempDir dir;
  writeFile(dir.file("key"), "K0123456789abcdef0123456789abcde\n");
  writeFile(dir.file("password"), "trust store password\n");
  const std::vector<std::string> base = {"--listen", "127.0.0.1:0", "--data", dir.file("data")};
  struct Case {
    std::vector<std::string> secrets;
    std::string says;
  };
  // The third case names a file that was never written, so reading it fails. The last case gives
  // only the API key file, so the missing trust store password is what gets reported.
  const Case cases[] = {
      {{"--api-key", "K", "--api-key-file", dir.file("key"), "--trust-store-password-file",
        dir.file("password")},
       "give --api-key or --api-key-file, not both"},
      {{"--api-key-file", dir.file("key"), "--trust-store-password", "p",
        "--trust-store-password-file", dir.file("password")},
       "give --trust-store-password or --trust-store-password-file, not both"},
      {{"--api-key-file", dir.file("missing"), "--trust-store-password-file", dir.file("password")},
       "cannot read --api-key-file " + dir.file("missing")},
      {{"--api-key-file", dir.file("key")}, "missing or empty --trust-store-password"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = base;
    words.insert(words.end(), c.secrets.begin(), c.secrets.end());
    // This runs kova-keyserver instead of kova. If the options were accepted and the server went
    // on running, wait would throw after 20 seconds.
    const KovaResult result = runKova(words, std::chrono::seconds(20), "kova-keyserver");
    EXPECT_EQ(result.status, 2) << c.says;
    // rfind at position 0 is a prefix test: the message must open standard error. The trailing
    // line feed keeps a longer message that merely starts the same way from passing.
    EXPECT_EQ(result.err.rfind("kova-keyserver: " + c.says + "\n", 0), 0u) << result.err;
  }
}

TEST(KeyServerSecretFiles, HelpListsEveryOptionAndStartsNothing) {
  // Both spellings must exit 0 and print every named option on standard output.
  for (const char* flag : {"--help", "-h"}) {
    const KovaResult result = runKova({flag}, std::chrono::seconds(20), "kova-keyserver");
    EXPECT_EQ(result.status, 0) << flag << ": " << result.err;
    for (const char* option : {"--listen", "--data", "--api-key-file", "--trust-store-password-file"}) {
      EXPECT_NE(result.out.find(option), std::string::npos) << flag << " " << option;
    }
  }
}

}  // namespace
}  // namespace kova_test
