#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <iterator>
#include <string>
#include <vector>

#include "keyserver_fixture.h"
#include "keyserver_log_checker.h"
#include "orvex/text.h"
#include "pki/checkpoint.h"

namespace kova_test {
namespace {

constexpr const char* ORIGIN = KEYSERVER_LOG_ORIGIN;

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class KeyServerLog : public KeyServerTest {
 protected:
  Json::Value check(const std::vector<std::string>& uids) const {
    return checkKeyServerLog(server_->port(), dataDir(), API_KEY, uids);
  }
};

// Every registration and revocation is in the log before it is answered, and
// a client that knows only the log's public key and origin can check the
// lookup's proof, the entries and the growth of the log.
TEST_F(KeyServerLog, RegistrationsAndRevocationsAreLoggedWithCheckableProofs) {
  const std::string alice = newUid(), bob = newUid(), tag = "#" + newUid().substr(1);
  lookup().registerUID(alice, "alice revocation");
  lookup().registerUID(bob, "bob revocation");
  lookup().revokeUID(alice, "alice revocation");
  lookup().registerUID(alice, "alice again");
  lookup().registerUID(tag, "tag revocation");

  const Json::Value report = check({alice, bob, tag});
  ASSERT_EQ(report["size"].asUInt64(), 5u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"register", alice}, {"register", bob}, {"revoke", alice}, {"register", alice},
      {"register", tag}};
  for (Json::ArrayIndex i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(report["events"][i][0].asString(), expected[i].first) << i;
    EXPECT_EQ(report["events"][i][1].asString(), expected[i].second) << i;
  }
  // The lookup proves the current certificate: alice's second registration.
  EXPECT_EQ(report["lookups"][alice].asUInt64(), 3u);
  EXPECT_EQ(report["lookups"][bob].asUInt64(), 1u);
  EXPECT_EQ(report["lookups"][tag].asUInt64(), 4u);
  for (const std::string& name : report["errors"].getMemberNames())
    EXPECT_FALSE(report["errors"][name].asString().empty()) << name;
  EXPECT_EQ(report["errors"]["bad api key"].asString(), "Invalid API key.");

  // The library's own verifier takes the server's checkpoint.
  const orvex::cryptobox::CheckpointVerifier verifier(fileText(dataDir() + "/log.pub"), ORIGIN);
  const auto checkpoint = verifier.verify(report["checkpoint"].asString());
  EXPECT_EQ(checkpoint.size, 5u);
  EXPECT_EQ(orvex::util::base64::encode(checkpoint.root), report["root"].asString());
}

// The log key is made once, sealed and private; a restart keeps the key and
// the log, which then grows consistently (the check covers every earlier
// size against the new one).
TEST_F(KeyServerLog, LogKeyAndLogSurviveARestart) {
  const std::string first = newUid(), second = newUid();
  lookup().registerUID(first, "revocation");
  const std::string public_key = fileText(dataDir() + "/log.pub");
  const std::string sealed = fileText(dataDir() + "/log.key");
  struct stat status {};
  ASSERT_EQ(::stat((dataDir() + "/log.key").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_NE(sealed.find("ENCRYPTED PRIVATE KEY"), std::string::npos);
  const Json::Value before = check({first});

  startServer();
  EXPECT_EQ(fileText(dataDir() + "/log.pub"), public_key);
  EXPECT_EQ(fileText(dataDir() + "/log.key"), sealed);
  EXPECT_EQ(check({first})["root"], before["root"]);
  lookup().registerUID(second, "revocation");
  const Json::Value after = check({first, second});
  EXPECT_EQ(after["size"].asUInt64(), 2u);
  EXPECT_EQ(after["lookups"][second].asUInt64(), 1u);
}

}  // namespace
}  // namespace kova_test
