// The key server client's transparency checks against a real key server
// whose SQLite store (or log key) the tests tamper with: every planted fault
// is refused with "enforce" and accepted with a warning with "warn".

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <ostream>
#include <tuple>
#include <memory>
#include <string>

#include "keyserver_fixture.h"
#include "keyserver_log_checker.h"
#include "orvex/log.h"
#include "pki/checkpoint.h"
#include "pki/credentials.h"
#include "pki/key_transparency.h"
#include "pki/key_transparency_monitor.h"
#include "pki/public_key_lookup.h"
#include "support/errors.h"
#include "support/log_capture.h"
#include "support/python.h"

namespace kova_test {
namespace {

namespace fs = std::filesystem;
using orvex::cryptobox::KeyTransparency;
using orvex::cryptobox::KeyTransparencyException;
using orvex::cryptobox::KeyTransparencyMode;
using orvex::cryptobox::KeyTransparencyMonitor;
using orvex::cryptobox::PublicKeyLookup;

constexpr const char* FAILED = "Key transparency check failed for ";

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class KeyServerTransparency : public KeyServerTest {
 public:
  using KeyServerTest::lookup;
  using KeyServerTest::newUid;
  void SetUp() override {
    KeyServerTest::SetUp();
    if (IsSkipped()) return;
    log_key_ = fileText(dataDir() + "/log.pub");
  }

  std::string statePath() const { return clientDir() + "/stores/alice.checkpoint"; }

  // A client checking the log as `mode` says, remembering its checkpoint in
  // statePath() (read anew by every client made here).
  PublicKeyLookup client(KeyTransparencyMode mode) const {
    PublicKeyLookup lookup = this->lookup();
    lookup.setKeyTransparency(
        std::make_shared<KeyTransparency>(mode, log_key_, KEYSERVER_LOG_ORIGIN, statePath()));
    return lookup;
  }

  // Runs `sql` on the key server's SQLite store (the server may be running:
  // the store is in WAL mode).
  void sql(const std::string& statements) const {
    const std::string script = R"PY(
import sqlite3, sys
path, statements = sys.stdin.read().split("\n", 1)
db = sqlite3.connect(path, timeout=30)
db.executescript(statements)
db.commit()
)PY";
    runPython(script, dataDir() + "/users.db\n" + statements);
  }

  // Stops the server, drops its store (users and log) and starts it again
  // with the same authority and log key: a rewritten log.
  void rewriteLog() {
    server_.reset();
    for (const char* file : {"users.db", "users.db-wal", "users.db-shm"})
      fs::remove(dataDir() + "/" + file);
    startServer();
  }

  // Client settings for the current server that check the log with the key
  // it had at the start.
  orvex::PropertyStore checkingConfiguration() const {
    const std::string key_file = clientDir() + "/log.pub";
    if (!fs::exists(key_file)) std::ofstream(key_file) << log_key_;
    orvex::PropertyStore store = configuration(false);
    store.set("key_transparency", "enforce");
    store.set("key_transparency_log_key", key_file);
    store.set("key_transparency_log_origin", KEYSERVER_LOG_ORIGIN);
    return store;
  }

  // The same written to a file, for the kova tool; its path.
  std::string checkingConfigurationFile() const {
    const std::string path = clientDir() + "/client.config";
    std::ofstream out(path, std::ios::trunc);
    const orvex::PropertyStore settings = checkingConfiguration();
    for (const auto& [key, value] : settings.entries())
      out << key << "=" << value.text() << "\n";
    return path;
  }

  // What `kova ARGUMENTS` printed and its exit status.
  static int kova(const std::string& arguments, std::string* output) {
    return runCommand("KOVA_PASSWORD='user password' " + toolPath("kova") + " " + arguments +
                          " 2>&1",
                      output);
  }

  // Restarts the server with a log key of its own making: its checkpoints
  // are signed by another key than the one clients know.
  void restartWithNewLogKey() {
    server_.reset();
    fs::remove(dataDir() + "/log.key");  // the server makes a new one
    startServer();
  }

  std::string log_key_;
};

struct PlantedFault {
  const char* name;
  // Plants the fault after alice and bob registered and the client saw the
  // log; returns the UID whose lookup must now fail the check.
  std::function<std::string(KeyServerTransparency&, const std::string& alice,
                            const std::string& bob)>
      plant;
  const char* reason;  // part of the failure's text
  // Whether a monitor that reads the whole log and compares it with the
  // client's remembered checkpoint finds the fault (a wrong proof in one
  // answer leaves the log itself intact).
  bool monitor_finds;
};

void PrintTo(const PlantedFault& fault, std::ostream* out) { *out << fault.name; }

const PlantedFault FAULTS[] = {
    {"CertificateOutsideTheLog",
     [](KeyServerTransparency& t, const std::string&, const std::string& bob) {
       t.sql("DELETE FROM log_entries WHERE uid = '" + bob + "';");
       return bob;
     },
     "carries no log proof", true},
    {"EntryChanged",
     [](KeyServerTransparency& t, const std::string& alice, const std::string&) {
       t.sql("UPDATE log_entries SET time = time + 7 WHERE uid = '" + alice + "';");
       return alice;
     },
     "inclusion proof does not lead to the checkpoint's root", true},
    {"WrongInclusionProof",
     [](KeyServerTransparency& t, const std::string& alice, const std::string&) {
       t.sql("UPDATE log_nodes SET hash = 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=' "
             "WHERE level = 0 AND idx = 1;");
       return alice;
     },
     "inclusion proof does not lead to the checkpoint's root", false},
    {"ForkedCheckpoint",
     [](KeyServerTransparency& t, const std::string& alice, const std::string&) {
       t.rewriteLog();  // same size again, other entries: another root
       t.lookup().registerUID(alice, "revocation");
       t.lookup().registerUID(KeyServerTransparency::newUid(), "revocation");
       return alice;
     },
     "the log forked", true},
    {"InconsistentGrowth",
     [](KeyServerTransparency& t, const std::string& alice, const std::string&) {
       t.rewriteLog();  // larger, but not an extension of the tree seen
       t.lookup().registerUID(KeyServerTransparency::newUid(), "revocation");
       t.lookup().registerUID(KeyServerTransparency::newUid(), "revocation");
       t.lookup().registerUID(alice, "revocation");
       return alice;
     },
     "not consistent with the checkpoint seen before", true},
    {"CheckpointOfAnotherKey",
     [](KeyServerTransparency& t, const std::string& alice, const std::string&) {
       t.restartWithNewLogKey();
       return alice;
     },
     "checkpoint does not verify", true},
};

// The faults are planted in the SQLite file (or the log key); the log's code
// and its checks are the same on PostgreSQL, where KeyServerLog and the
// nodes tests cover the log.
#define SKIP_UNLESS_SQLITE()                                                       \
  if (kova_test::keyserverSuitesOnPostgres()) GTEST_SKIP() << "tampers with the SQLite store"

class PlantedFaults
    : public KeyServerTransparency,
      public ::testing::WithParamInterface<std::tuple<PlantedFault, KeyTransparencyMode>> {
 protected:
  void SetUp() override {
    SKIP_UNLESS_SQLITE();
    KeyServerTransparency::SetUp();
  }
};

TEST_P(PlantedFaults, AreRefusedWhenEnforcedAndLoggedWhenWarned) {
  const auto& [fault, mode] = GetParam();
  const std::string alice = newUid(), bob = newUid();
  lookup().registerUID(alice, "revocation");
  lookup().registerUID(bob, "revocation");
  ASSERT_NO_THROW(client(mode).fetch(alice));
  ASSERT_TRUE(fs::exists(statePath()));

  const std::string uid = fault.plant(*this, alice, bob);
  LogCapture capture;
  orvex::Log::setLogConditions(orvex::LOG_LEVEL_WARN, orvex::LOG_CONTEXT_ALL);
  if (mode == KeyTransparencyMode::ENFORCE) {
    const std::string error = errorOf<KeyTransparencyException>([&] { client(mode).fetch(uid); });
    EXPECT_NE(error.find(FAILED + uid), std::string::npos) << error;
    EXPECT_NE(error.find(fault.reason), std::string::npos) << error;
    // Handled like any refused answer.
    EXPECT_NE(errorOf<PublicKeyLookup::Exception>([&] { client(mode).fetch(uid); }),
              "<no exception>");
  } else {
    EXPECT_FALSE(client(mode).fetch(uid).getKey().empty());
    EXPECT_TRUE(logged(capture, FAILED + uid)) << loggedText(capture);
    EXPECT_TRUE(logged(capture, fault.reason)) << loggedText(capture);
  }
  const std::string found = errorOf([&] {
    const KeyTransparencyMonitor monitor(checkingConfiguration());
    monitor.checkConsistent(fileText(statePath()), monitor.fetchLog());
  });
  EXPECT_EQ(found != "<no exception>", fault.monitor_finds) << found;
}

INSTANTIATE_TEST_SUITE_P(
    KeyServerTransparency, PlantedFaults,
    ::testing::Combine(::testing::ValuesIn(FAULTS),
                       ::testing::Values(KeyTransparencyMode::ENFORCE, KeyTransparencyMode::WARN)),
    [](const auto& test) {
      return std::string(std::get<0>(test.param).name) +
             (std::get<1>(test.param) == KeyTransparencyMode::ENFORCE ? "Enforce" : "Warn");
    });

// An honest server passes: lookups and registrations are checked, the newest
// checkpoint is remembered in its file, and a grown log is accepted after its
// consistency proof.
TEST_F(KeyServerTransparency, HonestLogIsAcceptedAndItsCheckpointRemembered) {
  const std::string alice = newUid(), bob = newUid();
  client(KeyTransparencyMode::ENFORCE).registerUID(alice, "revocation");
  const orvex::cryptobox::CheckpointVerifier verifier(log_key_, KEYSERVER_LOG_ORIGIN);
  EXPECT_EQ(verifier.verify(fileText(statePath())).size, 1u);
  lookup().registerUID(bob, "revocation");
  lookup().registerUID(newUid(), "revocation");
  EXPECT_FALSE(client(KeyTransparencyMode::ENFORCE).fetch(alice).getKey().empty());
  EXPECT_EQ(verifier.verify(fileText(statePath())).size, 3u);
  EXPECT_EQ(fs::status(statePath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // An answer with an older tree than the remembered one is checked against
  // it too (here: the proof is for today's tree again).
  EXPECT_FALSE(client(KeyTransparencyMode::ENFORCE).fetch(bob).getKey().empty());
}

// The settings: a mode that is none of the three is a configuration error, a
// log key that cannot be read too; "off" (or no setting) needs no log key.
TEST_F(KeyServerTransparency, SettingsAreCheckedStrictly) {
  const auto make = [&](const std::map<std::string, orvex::Property>& extra) {
    orvex::PropertyStore store = configuration(false);
    for (const auto& [key, value] : extra) store.set(key, value);
    return errorOf<orvex::PropertyStore::BadFormatException>([&] { PublicKeyLookup{store}; });
  };
  EXPECT_NE(make({{"key_transparency", "enforced"}}).find("key_transparency is not a valid value"),
            std::string::npos);
  EXPECT_NE(make({{"key_transparency", "warn"},
                  {"key_transparency_log_key", clientDir() + "/missing.pub"}})
                .find("cannot read"),
            std::string::npos);
  EXPECT_NE(make({{"key_transparency", "enforce"}}).find("key_transparency_log_key"),
            std::string::npos);
  EXPECT_EQ(make({{"key_transparency", "off"}}), "<no exception>");
  EXPECT_EQ(make({}), "<no exception>");
  EXPECT_EQ(make({{"key_transparency", "enforce"},
                  {"key_transparency_log_key", dataDir() + "/log.pub"}}),
            "<no exception>");
}

// The owner of a UID finds a certificate issued for it with another key, and
// a checkpoint saved earlier no longer matches a rewritten log.
TEST_F(KeyServerTransparency, AuditAndLogVerifyFindRogueCertificatesAndRewrittenLogs) {
  SKIP_UNLESS_SQLITE();
  const std::string alice = newUid();
  const orvex::PropertyStore settings = checkingConfiguration();
  PublicKeyLookup(settings, alice)
      .registerUID(alice, "user password")
      .save("user password", settings);
  lookup().registerUID(newUid(), "revocation");
  std::string output;
  const std::string config = checkingConfigurationFile();
  EXPECT_EQ(kova("audit --config " + config + " --uid " + alice, &output), 0) << output;
  EXPECT_NE(output.find("0  register  "), std::string::npos) << output;
  EXPECT_NE(output.find("1 entries for " + alice), std::string::npos) << output;
  const std::string saved = clientDir() + "/saved.checkpoint";
  EXPECT_EQ(kova("log verify --config " + config + " --save " + saved, &output), 0) << output;

  // Someone with the revocation password (or the server itself) gives alice
  // a certificate with another key: it is in the log, and alice sees it.
  lookup().revokeUID(alice, "user password");
  lookup().registerUID(alice, "rogue");
  EXPECT_EQ(kova("audit --config " + config + " --uid " + alice, &output), 1) << output;
  EXPECT_NE(output.find("2  revoke  "), std::string::npos) << output;
  EXPECT_NE(output.find("3  register  "), std::string::npos) << output;
  EXPECT_NE(output.find("ANOTHER KEY"), std::string::npos) << output;
  EXPECT_EQ(kova("log verify --config " + config + " --checkpoint " + saved, &output), 0)
      << output;
  EXPECT_NE(output.find(saved + ": consistent"), std::string::npos) << output;

  rewriteLog();
  for (int i = 0; i < 3; ++i) lookup().registerUID(newUid(), "revocation");
  EXPECT_EQ(kova("log verify --config " + checkingConfigurationFile() + " --checkpoint " + saved,
                 &output),
            1)
      << output;
  EXPECT_NE(output.find(saved + ": MISMATCH"), std::string::npos) << output;
  EXPECT_NE(output.find("forked or rewritten"), std::string::npos) << output;
  EXPECT_EQ(kova("log frobnicate --config " + config, &output), 2) << output;
}

}  // namespace
}  // namespace kova_test
