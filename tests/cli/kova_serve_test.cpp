// `kova serve` end to end: it starts the real servers on ephemeral ports in
// a temporary directory, and the client.config it writes is used as a client
// would use it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "cli/kova_process.h"
#include "cli/serve_fixture.h"
#include "integration/outbox_relay_harness.h"
#include "kova/kit_configuration.h"
#include "orvex/property_store.h"
#include "orvex/text.h"
#include "pki/credentials.h"
#include "pki/public_key_lookup.h"
#include "support/temp_dir.h"

namespace kova_test {
namespace {

using orvex::PropertyStore;
using orvex::cryptobox::Credentials;
using orvex::cryptobox::PublicKeyLookup;

// The three secret files kova serve keeps in its data directory. The tests check their modes, and
// check that their contents survive a restart.
const std::vector<std::string> SECRET_FILES = {"relay.keys", "keyserver.api-key",
                                               "truststore.password"};

// The session layer's settings: every one must be in a configuration for
// KovaKit.
const std::vector<std::string> SESSION_SETTINGS = {"automatic_rekeying",
                                                   "backend_IP",
                                                   "backend_port",
                                                   "cache_expiration",
                                                   "certificate_exchange_keystore",
                                                   "certificate_exchange_enabled",
                                                   "default_key_validity",
                                                   "kdi_key_stores_path",
                                                   "key_dist_credentials",
                                                   "key_path",
                                                   "private_api_key",
                                                   "public_api_key",
                                                   "public_key_lookup_enabled",
                                                   "public_key_lookup_url",
                                                   "require_signed_keys",
                                                   "signing_key_alias",
                                                   "trust_store",
                                                   "trust_store_password",
                                                   "handshake_timeout"};

// Keeps only the permission bits (07777), for example 0600. A failed stat gives 0, so a missing
// file fails the mode checks instead of throwing.
unsigned modeOf(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// A '~' followed by 40 characters drawn from the hex digits, the same uid shape the command-line
// tests accept.
std::string newUid() { return "~" + orvex::util::random::generateString(40, "0123456789abcdef"); }

class KovaServeTest : public ::testing::Test {
 protected:
  // The data directory is the "servers" entry under this test's TempDir; file() joins names
  // beneath it.
  std::string data() const { return dir_.file("servers"); }
  std::string file(const std::string& name) const { return data() + "/" + name; }
  // Reads client.config from disk on every call, so a file rewritten by a later start is what gets
  // checked.
  PropertyStore config() const { return PropertyStore::load(file("client.config")); }

  TempDir dir_;
};

TEST_F(KovaServeTest, FirstStartGivesPrivateSecretsAndAClientConfigThatReachesBothServers) {
  // The checks below compare against this Serve's relayPort, keyServerPort, relayPid, keyServerPid
  // and process().
  Serve serve(data());

  // 0600 for the secrets and the config and 0700 for the directories: readable by the owner only.
  for (const std::string& name : SECRET_FILES) EXPECT_EQ(modeOf(file(name)), 0600u) << name;
  EXPECT_EQ(modeOf(file("client.config")), 0600u);
  EXPECT_EQ(modeOf(data()), 0700u);
  EXPECT_EQ(modeOf(file("identities")), 0700u);
  // The startup output pads each label to a fixed width and the test matches that exact spacing,
  // so changing the alignment breaks these finds.
  EXPECT_NE(serve.process().out().find("Client config    " + file("client.config")),
            std::string::npos)
      << serve.process().out();
  // The transparency log's public key, for clients, beside the trust store.
  EXPECT_NE(readFile(file("keyserver/log.pub")).find("BEGIN PUBLIC KEY"), std::string::npos);
  EXPECT_NE(serve.process().out().find("Log key          " + file("keyserver/log.pub")),
            std::string::npos)
      << serve.process().out();

  const PropertyStore settings = config();
  // checkConfiguration must accept the written file. Presence of each session-layer key is checked
  // separately from the values compared below.
  EXPECT_NO_THROW(orvex::kova::checkConfiguration(settings));
  for (const std::string& key : SESSION_SETTINGS) EXPECT_TRUE(settings.contains(key)) << key;
  EXPECT_EQ(settings["backend_IP"].text(), "127.0.0.1");
  EXPECT_EQ(settings["backend_port"].text(), std::to_string(serve.relayPort));
  EXPECT_EQ(settings["public_key_lookup_url"].text(),
            "https://127.0.0.1:" + std::to_string(serve.keyServerPort));
  EXPECT_EQ(settings["key_path"].text(), file("identities"));
  EXPECT_EQ(settings["kdi_key_stores_path"].text(), file("identities"));
  // Clients check that every certificate is in the key server's log.
  EXPECT_EQ(settings["key_transparency"].text(), "enforce");
  EXPECT_EQ(settings["key_transparency_log_key"].text(), file("keyserver/log.pub"));
  EXPECT_EQ(settings["key_transparency_log_origin"].text(), "127.0.0.1/kova-keyserver");
  // One user's state file has no place in a configuration users share.
  EXPECT_EQ(settings["persistence_path"].text(), "");
  EXPECT_EQ(settings["persistence_password"].text(), "");
  // relay.keys must contain the config's public and private keys, separated by one space. Each of
  // the other two files holds exactly its value followed by a line feed.
  const std::string relay_keys = readFile(file("relay.keys"));
  EXPECT_NE(
      relay_keys.find(settings["public_api_key"].text() + " " + settings["private_api_key"].text()),
      std::string::npos);
  EXPECT_EQ(readFile(file("keyserver.api-key")), settings["key_dist_credentials"].text() + "\n");
  EXPECT_EQ(readFile(file("truststore.password")), settings["trust_store_password"].text() + "\n");
  // Random, not fixed: no two secrets alike.
  EXPECT_NE(settings["public_api_key"].text(), settings["private_api_key"].text());
  EXPECT_NE(settings["key_dist_credentials"].text(), settings["trust_store_password"].text());
  // The secrets stay out of the process list.
  for (pid_t pid : {serve.relayPid, serve.keyServerPid}) {
    // /proc/PID/cmdline holds the arguments separated by NUL bytes. An empty read would mean the
    // process has already gone, so that is asserted before searching it.
    const std::string command_line = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    ASSERT_FALSE(command_line.empty());
    for (const char* secret : {"private_api_key", "key_dist_credentials", "trust_store_password"})
      EXPECT_EQ(command_line.find(settings[secret].text()), std::string::npos) << secret;
  }

  // The relay knows the API key pair: it answers a bind signed with it.
  RawLink link(serve.relayPort,
               TestKeys{settings["public_api_key"].text(), settings["private_api_key"].text()});
  // A bind for a fresh uid, sent over a link that uses the config's key pair; an answer marked
  // authentic shows the relay holds the same pair.
  orvex::Values bind = orvex::Values::init("action", "bind");
  bind["uid"] = newUid();
  link.send(bind);
  const auto answer = link.receive();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->authentic);

  // The key server takes the API key and its certificate verifies with the
  // trust store; the identity is stored where the configuration says.
  const std::string uid = newUid();
  // The lookup is built from the written config alone, as a client would build it, and must see
  // key transparency in ENFORCE mode before registering.
  const PublicKeyLookup lookup(settings, uid);
  ASSERT_TRUE(lookup.keyTransparency());
  EXPECT_EQ(lookup.keyTransparency()->mode(), orvex::cryptobox::KeyTransparencyMode::ENFORCE);
  // The identity is saved under "user password". The checks that follow show that the checkpoint,
  // the fetchable certificate and the key store all ended up under identities.
  const Credentials identity = lookup.registerUID(uid, "revocation");
  identity.save("user password", settings);
  // The registration's proof held, and its checkpoint is kept beside the key store.
  EXPECT_TRUE(std::filesystem::exists(file("identities/" + uid + ".checkpoint")));
  EXPECT_NO_THROW(lookup.fetch(uid));
  EXPECT_TRUE(std::filesystem::exists(Credentials::getKeyStorePath(uid, settings)));
  EXPECT_TRUE(Credentials::testCredentials(uid, "user password", settings));
  EXPECT_EQ(Credentials::getKeyStorePath(uid, settings).rfind(file("identities") + "/", 0), 0u);

  // SIGTERM must give status 0 and leave neither server process behind.
  EXPECT_EQ(serve.stop(SIGTERM), 0) << serve.process().err();
  EXPECT_FALSE(processExists(serve.relayPid));
  EXPECT_FALSE(processExists(serve.keyServerPid));
}

TEST_F(KovaServeTest, ALaterStartKeepsTheSecretsAndTheRegisteredUsers) {
  // Secrets are read during the first run and compared byte for byte after the restart.
  std::map<std::string, std::string> secrets;
  const std::string uid = newUid();
  {
    // This inner scope stops and destroys the first Serve before the second one starts on the same
    // data directory.
    Serve serve(data());
    for (const std::string& name : SECRET_FILES) secrets[name] = readFile(file(name));
    PublicKeyLookup(config()).registerUID(uid, "revocation");
    // Ctrl-C on a terminal stops it as SIGTERM does.
    EXPECT_EQ(serve.stop(SIGINT), 0) << serve.process().err();
  }
  Serve serve(data());
  for (const std::string& name : SECRET_FILES) EXPECT_EQ(readFile(file(name)), secrets[name]);
  // The config is rewritten with the new run's relay port, while the uid registered during the
  // first run can still be fetched.
  EXPECT_EQ(config()["backend_port"].text(), std::to_string(serve.relayPort));
  EXPECT_EQ(PublicKeyLookup(config()).fetch(uid).getCertificate().getEncoded().empty(), false);

  // One data directory, one kova serve.
  const KovaResult second =
      runKova({"serve", "--data", data(), "--relay-port", "0", "--keyserver-port", "0"});
  // A second kova serve on a data directory that is in use must exit 1 with a one-line message,
  // not 2 as for usage errors.
  EXPECT_EQ(second.status, 1);
  EXPECT_TRUE(isOneLine(second.err)) << second.err;
  EXPECT_NE(second.err.find("in use by another kova serve"), std::string::npos) << second.err;

  EXPECT_EQ(serve.stop(SIGTERM), 0) << serve.process().err();
}

TEST_F(KovaServeTest, WhenOneServerDiesTheOtherIsStoppedAndTheStatusIsOne) {
  Serve serve(data());
  ::kill(serve.relayPid, SIGKILL);
  // Killing the relay makes kova serve end on its own with status 1; its message names signal 9,
  // and the key server must be gone too.
  EXPECT_EQ(serve.process().wait(STOP_TIMEOUT), 1);
  EXPECT_TRUE(isOneLine(serve.process().err())) << serve.process().err();
  EXPECT_NE(serve.process().err().find("kova-relay stopped (killed by signal 9)"),
            std::string::npos)
      << serve.process().err();
  EXPECT_FALSE(processExists(serve.keyServerPid));
}

TEST_F(KovaServeTest, ASecretFileOthersMayReadIsRefusedBeforeAnythingStarts) {
  // The data directory is created in advance, holding a relay.keys that group and others may read.
  std::filesystem::create_directories(data());
  const std::string keys = file("relay.keys");
  writeFile(keys, "pubA0123456789abcdef0123456789AA prvA0123456789abcdef0123456789AA\n");
  ::chmod(keys.c_str(), 0644);
  const KovaResult result =
      runKova({"serve", "--data", data(), "--relay-port", "0", "--keyserver-port", "0"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(isOneLine(result.err)) << result.err;
  // The message must carry the exact chmod command for that file, and no client.config may exist
  // afterwards, which shows the check runs before anything is written.
  EXPECT_NE(result.err.find("chmod 600 " + keys), std::string::npos) << result.err;
  EXPECT_FALSE(std::filesystem::exists(file("client.config")));
}

}  // namespace
}  // namespace kova_test
