// Several key servers on one PostgreSQL database: the registration rules
// hold across nodes, a node killed mid-registration leaves nothing half
// done, the database may go away and come back, and a SQLite key server's
// users move over.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "keyserver/lookup_cache.h"
#include "keyserver/postgres_store.h"
#include "keyserver_fixture.h"
#include "keyserver_log_checker.h"
#include "pki/der_codec.h"
#include "pki/key_agreement.h"
#include "pki/key_transparency.h"
#include "pki/public_key_lookup.h"
#include "support/errors.h"
#include "support/python.h"
#include "support/test_pki.h"

namespace kova_test {
namespace {

using namespace std::chrono_literals;
using orvex::cryptobox::KeyAgreement;
using orvex::cryptobox::PublicKeyLookup;
namespace fs = std::filesystem;

constexpr const char* ALREADY_REGISTERED = "UID already registered.";
constexpr const char* KEY_REGISTERED = "EC key already registered.";
constexpr const char* UNAVAILABLE = "cannot reach its database";

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Node A is the fixture's server; node B runs on a second data directory
// holding copies of A's authority and server secret, as deployed.
class KeyServerNodes : public KeyServerTest {
 protected:
  void SetUp() override {
    std::string missing;
    if (!PostgresServer::installed(&missing)) GTEST_SKIP() << missing;
    fs::create_directories(clientDir() + "/stores");
    postgres_ = std::make_unique<PostgresServer>();
    database_ = postgres_->createDatabase();
    startServer();
    fs::create_directories(secondDir());
    for (const char* file :
         {"ca.pem", "ca.key", "server.secret", "truststore.p12", "log.key"})
      fs::copy_file(dataDir() + "/" + file, secondDir() + "/" + file);
    startSecond();
  }

  std::string secondDir() const { return dir_.file("second"); }

  // A data directory `dir` with copies of the first node's authority files
  // (not its log key) and the command line of a node on it.
  std::vector<std::string> thirdNode(const std::string& dir) const {
    fs::create_directories(dir);
    for (const char* file : {"ca.pem", "ca.key", "server.secret", "truststore.p12"})
      fs::copy_file(dataDir() + "/" + file, dir + "/" + file);
    std::vector<std::string> arguments = serverArguments();
    arguments.at(4) = dir;  // the value of --data
    return arguments;
  }

  void startSecond() {
    second_.reset();
    std::vector<std::string> arguments = serverArguments();
    arguments.at(4) = secondDir();  // the value of --data
    second_ = std::make_unique<ServerProcess>(arguments);
  }

  PublicKeyLookup onSecond() const {
    return PublicKeyLookup("https://127.0.0.1:" + std::to_string(second_->port()), API_KEY,
                           trustStore(), TIMEOUT);
  }

  // Runs the key server with `arguments` to its end; its exit code, and
  // everything it wrote in `output`.
  static int runKeyServer(const std::vector<std::string>& arguments, std::string* output) {
    std::string command = toolPath("kova-keyserver");
    for (const std::string& argument : arguments) command += " '" + argument + "'";
    return runCommand(command + " 2>&1", output);
  }

  // Registers `uid` on `node`, again while the node cannot reach its
  // database (for up to 30 s); what the last attempt threw, or
  // "<no exception>".
  static std::string registerOnceBack(const PublicKeyLookup& node, const std::string& uid) {
    std::string error;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    do {
      error = errorOf([&] { node.registerUID(uid, "revocation"); });
      if (error.find(UNAVAILABLE) == std::string::npos) break;
      std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return error;
  }

  std::vector<std::vector<std::string>> rows(const std::string& sql) const {
    return postgres_->query(database_, sql);
  }

  std::unique_ptr<ServerProcess> second_;
};

TEST_F(KeyServerNodes, RulesHoldAcrossNodes) {
  const std::string uid = newUid();
  const auto identity = lookup().registerUID(uid, "revocation");
  // Nodes never agree on a serial by chance: 20 octets, 158 random bits.
  const auto certificate = DER_to_X509(identity.certificateChain()[0].getEncoded());
  EXPECT_EQ(ASN1_STRING_length(X509_get_serialNumber(certificate.get())), 20);
  // Registered on A, known on B.
  EXPECT_EQ(onSecond().fetch(uid).getKey(), identity.cryptoKeyPair().getPublicKey());
  // One UID once, one key once, whichever node is asked.
  EXPECT_EQ(errorOf([&] { onSecond().registerUID(uid, "other"); }), ALREADY_REGISTERED);
  EXPECT_EQ(errorOf([&] { onSecond().registerUID(newUid(), "other", identity.cryptoKeyPair()); }),
            KEY_REGISTERED);
  // Revoked on B, free again on A, with the same key.
  EXPECT_EQ(errorOf([&] { onSecond().revokeUID(uid, "wrong"); }), "Invalid revocation password.");
  onSecond().revokeUID(uid, "revocation");
  EXPECT_THROW(lookup().fetch(uid), orvex::Exception);  // no longer known
  EXPECT_EQ(lookup().registerUID(uid, "again", identity.cryptoKeyPair()).uid(), uid);
  // A name taken by a row another node wrote is refused before any work.
  const std::string tag = "#" + newUid().substr(1, 20);
  rows("INSERT INTO keyserver_users VALUES ('elsewhere', '" + tag.substr(1) +
       "', 'crt', 'eck', 'ecks', 'hash', 0)");
  EXPECT_EQ(errorOf([&] { onSecond().registerUID(tag, "revocation"); }),
            "A certificate for this name was already issued.");
}

TEST_F(KeyServerNodes, ConcurrentRegistrationsOfOneUidGiveExactlyOneSuccess) {
  constexpr int UIDS = 10;
  constexpr int ATTEMPTS = 50;
  std::vector<std::string> uids;
  for (int i = 0; i < UIDS; ++i) uids.push_back(newUid());
  const PublicKeyLookup nodes[] = {lookup(), onSecond()};
  std::mutex mutex;
  std::map<std::string, int> successes;
  std::map<std::string, int> refusals;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < ATTEMPTS; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      const std::string& uid = uids[static_cast<std::size_t>(i % UIDS)];
      const std::string error =
          errorOf([&] { nodes[i % 2].registerUID(uid, "revocation " + std::to_string(i)); });
      const std::lock_guard<std::mutex> lock(mutex);
      if (error == "<no exception>") {
        ++successes[uid];
      } else {
        ++refusals[error];
      }
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  for (const std::string& uid : uids) EXPECT_EQ(successes[uid], 1) << uid;
  EXPECT_EQ(refusals[ALREADY_REGISTERED], ATTEMPTS - UIDS);
  std::string seen;
  for (const auto& [error, count] : refusals) seen += std::to_string(count) + "x " + error + "; ";
  EXPECT_EQ(refusals.size(), 1u) << seen;
  EXPECT_EQ(rows("SELECT count(*) FROM keyserver_users").at(0).at(0), std::to_string(UIDS));
}

// Registrations racing on two nodes still make one log: one entry per
// registration, no index twice or missing, and both nodes sign the same
// checkpoint (Ed25519 signatures are deterministic). A node with another log
// key, or another origin, refuses to start on the database.
TEST_F(KeyServerNodes, RegistrationsOnTwoNodesMakeOneLog) {
  constexpr int UIDS = 12;
  std::vector<std::string> uids;
  for (int i = 0; i < UIDS; ++i) uids.push_back(newUid());
  const PublicKeyLookup nodes[] = {lookup(), onSecond()};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < UIDS; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      EXPECT_EQ(errorOf([&] {
                  nodes[i % 2].registerUID(uids[static_cast<std::size_t>(i)], "revocation");
                }),
                "<no exception>");
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  const Json::Value first = checkKeyServerLog(server_->port(), dataDir(), API_KEY, uids);
  const Json::Value second = checkKeyServerLog(second_->port(), secondDir(), API_KEY, uids);
  EXPECT_EQ(first["size"].asUInt64(), static_cast<std::uint64_t>(UIDS));
  EXPECT_EQ(first["checkpoint"], second["checkpoint"]);
  std::set<std::string> logged;
  for (const auto& event : first["events"]) logged.insert(event[1].asString());
  EXPECT_EQ(logged, std::set<std::string>(uids.begin(), uids.end()));

  const std::string third = dir_.file("third");
  std::vector<std::string> arguments = thirdNode(third);
  std::string output;
  EXPECT_EQ(runKeyServer({arguments.begin() + 1, arguments.end()}, &output), 1) << output;
  EXPECT_NE(output.find("another log key"), std::string::npos) << output;
  fs::copy_file(dataDir() + "/log.key", third + "/log.key", fs::copy_options::overwrite_existing);
  arguments.insert(arguments.end(), {"--log-origin", "elsewhere.example/log"});
  EXPECT_EQ(runKeyServer({arguments.begin() + 1, arguments.end()}, &output), 1) << output;
  EXPECT_NE(output.find("--log-origin"), std::string::npos) << output;
}

TEST_F(KeyServerNodes, NodeKilledMidRegistrationLeavesNoHalfRecord) {
  constexpr int CLIENTS = 8;
  std::vector<std::string> uids;
  for (int i = 0; i < CLIENTS; ++i) uids.push_back(newUid());
  std::vector<std::string> outcomes(CLIENTS);
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  const PublicKeyLookup node = lookup();
  for (int i = 0; i < CLIENTS; ++i) {
    threads.emplace_back([&, i] {
      outcomes[static_cast<std::size_t>(i)] =
          errorOf([&] { node.registerUID(uids[static_cast<std::size_t>(i)], "revocation"); });
      ++answered;
    });
  }
  // Killed while the rest are between their checks and their insert.
  while (answered == 0) std::this_thread::sleep_for(1ms);
  server_->kill();
  for (auto& thread : threads) thread.join();

  // Every row is whole; what a client was told happened, happened.
  for (const auto& row : rows("SELECT uid, cn, crt, eck, ecks, revpass_hash FROM keyserver_users")) {
    EXPECT_EQ(row.at(1), row.at(0));
    EXPECT_EQ(row.at(2).rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
    for (std::size_t column = 3; column < row.size(); ++column) EXPECT_FALSE(row[column].empty());
  }
  for (int i = 0; i < CLIENTS; ++i) {
    const std::string& uid = uids[static_cast<std::size_t>(i)];
    if (outcomes[static_cast<std::size_t>(i)] == "<no exception>") {
      EXPECT_NO_THROW(onSecond().fetch(uid)) << uid;
    } else {
      // Either stored whole before the kill, or free to register.
      const std::string again = errorOf([&] { onSecond().registerUID(uid, "revocation"); });
      EXPECT_TRUE(again == "<no exception>" || again == ALREADY_REGISTERED) << again;
      EXPECT_NO_THROW(onSecond().fetch(uid)) << uid;
    }
  }
}

TEST_F(KeyServerNodes, DatabaseAwayServesRecentLookupsRefusesRegistrationsAndRecovers) {
  const std::string known = newUid();
  const std::string key = lookup().registerUID(known, "revocation").cryptoKeyPair().getPublicKey();
  const std::string unseen = newUid();
  onSecond().registerUID(unseen, "revocation");
  // A client that requires the log's proof in every answer.
  PublicKeyLookup checking = lookup();
  checking.setKeyTransparency(std::make_shared<orvex::cryptobox::KeyTransparency>(
      orvex::cryptobox::KeyTransparencyMode::ENFORCE, fileText(dataDir() + "/log.pub"),
      KEYSERVER_LOG_ORIGIN, ""));
  EXPECT_EQ(checking.fetch(known).getKey(), key);
  postgres_->stop();

  EXPECT_EQ(lookup().fetch(known).getKey(), key);
  // The remembered answer carries the proof it was given with.
  EXPECT_EQ(checking.fetch(known).getKey(), key);
  EXPECT_NE(errorOf([&] { lookup().fetch(unseen); }).find(UNAVAILABLE), std::string::npos);
  EXPECT_NE(errorOf([&] { lookup().registerUID(newUid(), "revocation"); }).find(UNAVAILABLE),
            std::string::npos);
  EXPECT_NE(errorOf([&] { lookup().revokeUID(known, "revocation"); }).find(UNAVAILABLE),
            std::string::npos);

  postgres_->start();
  // Each node reconnects by itself.
  for (const PublicKeyLookup& node : {lookup(), onSecond()}) {
    EXPECT_EQ(registerOnceBack(node, newUid()), "<no exception>");
    EXPECT_FALSE(node.fetch(unseen).getKey().empty());
  }
}

// A database that holds its links but answers nothing stalls a node for one
// time limit (about 3 s), after which the node answers as it does when the
// database is gone; it connects again once the database answers.
TEST_F(KeyServerNodes, FrozenDatabaseStallsANodeOnlyOnce) {
  const std::string known = newUid();
  const std::string key = lookup().registerUID(known, "revocation").cryptoKeyPair().getPublicKey();
  postgres_->freeze();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(lookup().fetch(known).getKey(), key);
  EXPECT_NE(errorOf([&] { lookup().registerUID(newUid(), "revocation"); }).find(UNAVAILABLE),
            std::string::npos);
  EXPECT_EQ(lookup().fetch(known).getKey(), key);
  // One time limit, not one per request (generous for a loaded machine).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 12s);
  postgres_->thaw();
  EXPECT_EQ(registerOnceBack(lookup(), newUid()), "<no exception>");
}

// Nodes behind one name listen on their own addresses; their TLS
// certificates, issued by the shared authority, name the shared name.
TEST_F(KeyServerNodes, NodeBehindASharedNameIsCertifiedForThatName) {
  const std::string third = dir_.file("third");
  std::vector<std::string> arguments = thirdNode(third);
  arguments.insert(arguments.end(), {"--tls-name", "keys.example.test"});
  // Its log is the first node's, whose origin came from its host.
  arguments.insert(arguments.end(), {"--log-origin", KEYSERVER_LOG_ORIGIN});
  fs::copy_file(dataDir() + "/log.key", third + "/log.key");
  ServerProcess node(arguments);
  std::string output;
  EXPECT_EQ(runCommand("openssl verify -CAfile " + dataDir() + "/ca.pem -verify_hostname "
                       "keys.example.test " + third + "/tls.pem",
                       &output),
            0)
      << output;
  EXPECT_NE(runCommand("openssl verify -CAfile " + dataDir() + "/ca.pem -verify_ip 127.0.0.1 " +
                           third + "/tls.pem",
                       &output),
            0)
      << output;
}

TEST_F(KeyServerNodes, BadStoreTargetsAreRefusedAtStart) {
  struct Case {
    std::string store;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {"postgresql://kova:secret@127.0.0.1:" + std::to_string(postgres_->port()) + "/" + database_,
       2, "--store must not contain a password"},
      {"host=127.0.0.1 password=secret dbname=" + database_, 2,
       "--store must not contain a password"},
      {"mysql://127.0.0.1/users", 2, "--store expects postgresql://"},
      {"postgresql://kova@127.0.0.1:1/" + database_, 1, "cannot connect to PostgreSQL"},
  };
  for (const Case& c : cases) {
    std::string output;
    const int status = runKeyServer({"--listen", "127.0.0.1:0", "--data", dataDir(), "--api-key",
                                     API_KEY, "--trust-store-password", TRUST_STORE_PASSWORD,
                                     "--store", c.store},
                                    &output);
    EXPECT_EQ(status, c.status) << c.store << ": " << output;
    EXPECT_NE(output.find(c.says), std::string::npos) << c.store << ": " << output;
    EXPECT_EQ(output.find("secret"), std::string::npos) << output;
  }
}

TEST_F(KeyServerNodes, NodeOfAnotherAuthorityRefusesToStart) {
  std::string output;
  const int status = runKeyServer(
      {"--listen", "127.0.0.1:0", "--data", dir_.file("stranger"), "--api-key", API_KEY,
       "--trust-store-password", TRUST_STORE_PASSWORD, "--store", postgres_->url(database_)},
      &output);
  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(output.find("registered under another certificate authority"), std::string::npos)
      << output;
  EXPECT_NE(output.find("ca.pem, ca.key and server.secret"), std::string::npos) << output;
}

TEST_F(KeyServerNodes, MigrateCopiesASqliteKeyServersUsers) {
  // A SQLite key server with users, one of them a tag.
  const std::string old_dir = dir_.file("old");
  std::vector<std::string> arguments = serverArguments();
  arguments.resize(9);  // without --store
  arguments.at(4) = old_dir;
  auto old_server = std::make_unique<ServerProcess>(arguments);
  const orvex::cryptobox::KeyStore old_trust(old_dir + "/truststore.p12", TRUST_STORE_PASSWORD);
  const PublicKeyLookup old_node("https://127.0.0.1:" + std::to_string(old_server->port()),
                                 API_KEY, old_trust, TIMEOUT);
  const std::vector<std::string> uids{newUid(), newUid(), "#" + newUid().substr(1, 12)};
  std::vector<std::string> keys;
  for (const std::string& uid : uids)
    keys.push_back(old_node.registerUID(uid, "revocation").cryptoKeyPair().getPublicKey());
  old_server.reset();

  // The fixture's database belongs to another authority: refused, untouched.
  std::string output;
  EXPECT_EQ(runKeyServer({"migrate", "--from", old_dir, "--store", postgres_->url(database_)},
                         &output),
            1)
      << output;
  EXPECT_NE(output.find("another certificate authority"), std::string::npos) << output;

  const std::string fresh = postgres_->createDatabase();
  for (const char* expected : {"copied 3 user(s)", "copied 0 user(s)"}) {
    ASSERT_EQ(runKeyServer({"migrate", "--from", old_dir, "--store", postgres_->url(fresh)},
                           &output),
              0)
        << output;
    EXPECT_NE(output.find(expected), std::string::npos) << output;
  }
  EXPECT_NE(output.find("3 already there"), std::string::npos) << output;

  // The old data directory now serves from PostgreSQL, with the same users.
  arguments = serverArguments();
  arguments.at(4) = old_dir;
  arguments.back() = postgres_->url(fresh);
  const ServerProcess moved(arguments);
  const PublicKeyLookup node("https://127.0.0.1:" + std::to_string(moved.port()), API_KEY,
                             old_trust, TIMEOUT);
  for (std::size_t i = 0; i < uids.size(); ++i) EXPECT_EQ(node.fetch(uids[i]).getKey(), keys[i]);
  EXPECT_EQ(errorOf([&] { node.registerUID(uids[0], "revocation"); }), ALREADY_REGISTERED);
  // The revocation hash came along.
  node.revokeUID(uids[1], "revocation");
  EXPECT_THROW(node.fetch(uids[1]), orvex::Exception);  // no longer known
  EXPECT_EQ(postgres_->query(fresh, "SELECT cn FROM keyserver_users WHERE uid = '" + uids[2] + "'")
                .at(0)
                .at(0),
            uids[2].substr(1));
}

// Two stores on one database, as two nodes have them. The insert alone
// (without the check a node makes first) refuses what breaks a rule,
// whichever store stored the first user: the database holds the rules.
TEST(KeyServerPostgresStore, InsertRefusesWhatBreaksARuleWithTheRulesConflict) {
  using orvex::keyserver::Conflict;
  using orvex::keyserver::NewUser;
  using orvex::keyserver::PostgresStore;
  std::string missing;
  if (!PostgresServer::installed(&missing)) GTEST_SKIP() << missing;
  PostgresServer postgres;
  const std::string url = postgres.url(postgres.createDatabase());
  PostgresStore first(url, "");
  PostgresStore second(url, "");
  // Real certificates: the store logs each one's SHA-256.
  const std::string crt = makeSelfSigned({.commonName = "team", .keyKind = KeyKind::EcP256}).pem();
  const std::string crt2 = makeSelfSigned({.commonName = "other", .keyKind = KeyKind::EcP256}).pem();
  const NewUser stored{"#team", "team", {crt, "key", "sig"}, "hash"};
  ASSERT_EQ(first.insert(stored), Conflict::NONE);
  struct Case {
    NewUser user;
    Conflict expected;
  };
  const Case cases[] = {
      {{"#team", "team", {crt2, "key2", "sig"}, "hash"}, Conflict::UID},
      {{"team", "team", {crt2, "key2", "sig"}, "hash"}, Conflict::NAME},
      {{"#other", "other", {crt2, "key", "sig"}, "hash"}, Conflict::KEY},
      {{"#other", "other", {crt2, "key2", "sig"}, "hash"}, Conflict::NONE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(second.insert(c.user), c.expected) << c.user.uid << " " << c.user.record.key;
  }
  EXPECT_EQ(first.find("#other")->certificatePem, crt2);
  EXPECT_FALSE(second.remove("#team", "wrong hash"));
  EXPECT_TRUE(second.remove("#team", "hash"));
  EXPECT_FALSE(first.find("#team"));
  // The refused inserts and removal left nothing in the log: each append is
  // in the transaction of its change.
  const auto entries = first.logEntries(0, 10);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(first.logSize(), 3u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"register", "#team"}, {"register", "#other"}, {"revoke", "#team"}};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].index, i);
    EXPECT_EQ(entries[i].entry.event, expected[i].first);
    EXPECT_EQ(entries[i].entry.uid, expected[i].second);
  }
  EXPECT_EQ(second.logIndex("#other"), std::optional<std::uint64_t>(1));
}

// The cache that answers lookups while the database is away stays within
// its bounds: the least recently stored UID goes first, and no answer older
// than the maximum age is given.
TEST(KeyServerLookupCache, KeepsAtMostItsCapacityAndNothingOlderThanItsAge) {
  using orvex::keyserver::LookupCache;
  using orvex::keyserver::UserRecord;
  const auto start = LookupCache::Clock::now();
  LookupCache cache(3, 60s);
  for (const char* uid : {"a", "b", "c"}) cache.put(uid, UserRecord{uid, "key", "sig"}, start);
  cache.put("a", UserRecord{"a2", "key", "sig"}, start + 1s);  // refreshed: now the newest
  cache.put("d", UserRecord{"d", "key", "sig"}, start + 2s);   // "b" goes
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.get("b", start + 2s));
  ASSERT_TRUE(cache.get("a", start + 2s));
  EXPECT_EQ(cache.get("a", start + 2s)->certificatePem, "a2");
  // "c" was stored at the start: too old a minute later, while "d" is not.
  EXPECT_FALSE(cache.get("c", start + 61s));
  EXPECT_TRUE(cache.get("d", start + 61s));
  cache.erase("d");
  EXPECT_FALSE(cache.get("d", start + 61s));
  EXPECT_EQ(cache.size(), 1u);
}

// Two stores on one database append at once, as two nodes do: the log's
// lock makes one append follow the other, so the indexes run 0..n-1 and the
// stored nodes give the root of the entries as they stand.
TEST(KeyServerPostgresStore, AppendsFromTwoStoresAtOnceMakeOneTree) {
  using orvex::keyserver::LogEntry;
  using orvex::keyserver::PostgresStore;
  namespace merkle = orvex::cryptobox::merkle;
  std::string missing;
  if (!PostgresServer::installed(&missing)) GTEST_SKIP() << missing;
  PostgresServer postgres;
  const std::string url = postgres.url(postgres.createDatabase());
  constexpr int APPENDS = 150;
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  std::atomic<int> failures{0};
  for (int node = 0; node < 2; ++node) {
    threads.emplace_back([&, node] {
      PostgresStore store(url, "");
      while (!go) std::this_thread::yield();
      for (int i = 0; i < APPENDS; ++i) {
        const std::string uid = "~node" + std::to_string(node) + "-" + std::to_string(i);
        try {
          store.appendToLog({LogEntry{LogEntry::REGISTER, uid, std::string(32, 'h'), "a2V5", i}});
        } catch (const std::exception& e) {
          ADD_FAILURE() << uid << ": " << e.what();
          ++failures;
        }
      }
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(failures, 0);
  PostgresStore store(url, "");
  ASSERT_EQ(store.logSize(), 2u * APPENDS);
  merkle::MemoryNodeSource expected;
  for (std::uint64_t start = 0; start < store.logSize(); start += 100) {
    for (const auto& stored : store.logEntries(start, start + 100)) {
      EXPECT_EQ(stored.index, expected.size());
      expected.append(orvex::keyserver::leafData(stored.entry));
    }
  }
  EXPECT_EQ(merkle::root(expected.size(), store), merkle::root(expected.size(), expected));
  for (std::uint64_t size : {1u, 7u, 128u, 299u})
    EXPECT_EQ(merkle::root(size, store), merkle::root(size, expected)) << size;
}

}  // namespace
}  // namespace kova_test
