#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "logged_store.h"

namespace orvex::keyserver {

// Whether `store` (the value of --store) names a PostgreSQL database: a
// postgresql:// (or postgres://) URI or a libpq "keyword=value" string.
bool isPostgresTarget(const std::string& store);

// Throws std::invalid_argument, saying what to do, when `target` cannot be
// read or carries a password: a password on the command line is readable
// by every local user in the process list.
void checkPostgresTarget(const std::string& target);

// The registered users in a PostgreSQL database, shared by any number of key
// servers. Schema (created when missing, under an advisory lock so that
// nodes starting together do not trip over each other):
//
//   keyserver_users (uid TEXT PRIMARY KEY, cn TEXT UNIQUE, crt TEXT,
//                    eck TEXT UNIQUE, ecks TEXT, revpass_hash TEXT,
//                    registered BIGINT)
//   keyserver_log_entries (idx BIGINT PRIMARY KEY, event TEXT, uid TEXT,
//                          crt_sha256 TEXT, eck TEXT, time BIGINT)
//   keyserver_log_nodes (level INT, idx BIGINT, hash TEXT,
//                        PRIMARY KEY (level, idx))      hashes in Base64
//   keyserver_metadata (name TEXT PRIMARY KEY, value TEXT)
//     "authority_sha256": the fingerprint of the authority the users'
//     certificates were issued by, recorded by the first node.
//
// The registration rules are the database's unique constraints, so they
// hold across nodes: a registration is one INSERT, and a violation of the
// primary key, the cn or the eck constraint is the matching Conflict.
//
// Calls are synchronous on the I/O thread, each bounded: the server stops a
// statement after STATEMENT_TIMEOUT and the client gives up on a link that
// does not answer within STATEMENT_TIMEOUT + CLIENT_SLACK. A failed link is
// dropped and a thread of the store connects anew in the background
// (CONNECT_TIMEOUT per attempt, RETRY_PAUSE between attempts); until it has,
// calls throw StoreUnavailable at once instead of waiting.
//
// The link is in postgres_link.cpp, the users' SQL in postgres_store.cpp,
// the log's in postgres_store_log.cpp.
class PostgresStore final : public LoggedStore {
 public:
  static constexpr std::chrono::seconds CONNECT_TIMEOUT{2};
  static constexpr std::chrono::milliseconds STATEMENT_TIMEOUT{2000};
  static constexpr std::chrono::milliseconds CLIENT_SLACK{1000};
  static constexpr std::chrono::milliseconds RETRY_PAUSE{500};

  // Connects to `target` (see checkPostgresTarget) and creates the tables
  // when missing. `password` is used when not empty; otherwise libpq finds
  // one itself (PGPASSWORD, PGPASSFILE, ~/.pgpass) or needs none. Throws
  // std::invalid_argument for a bad target and std::runtime_error, with
  // libpq's text, when the database cannot be reached or set up.
  PostgresStore(const std::string& target, const std::string& password);
  PostgresStore(const PostgresStore&) = delete;
  PostgresStore& operator=(const PostgresStore&) = delete;
  ~PostgresStore() override;  // stops (joins) the reconnecting thread

  Conflict conflict(const std::string& uid, const std::string& commonName,
                    const std::string& key) override;
  std::optional<UserRecord> find(const std::string& uid) override;
  std::optional<std::string> revocationHash(const std::string& uid) override;
  std::uint64_t logSize() override;
  std::optional<std::uint64_t> logIndex(const std::string& uid) override;
  std::vector<IndexedLogEntry> logEntries(std::uint64_t start, std::uint64_t end) override;
  std::vector<cryptobox::merkle::Hash> nodes(
      const std::vector<cryptobox::merkle::NodeId>& ids) override;
  void bindAuthority(const std::string& fingerprint) override;
  void bindLog(const std::string& origin, const std::string& publicKeyPem) override;
  std::string describe() const override { return description_; }

  struct Imported {
    std::size_t copied = 0;
    std::size_t alreadyPresent = 0;  // the same UID with the same certificate and key
  };
  // Copies `users` in one transaction: all or nothing. A user already
  // present unchanged is skipped (a migration may run again); one that
  // breaks a rule against a different registration throws
  // std::runtime_error naming its UID, and nothing is copied.
  Imported import(const std::vector<NewUser>& users);

 private:
  class Link;
  // The value recorded under `name`, recording `value` when there is none.
  std::string recordOnce(const char* name, const std::string& value);
  // A transaction that holds the log's lock (an advisory transaction lock:
  // one append at a time across every node).
  bool logTransaction(const std::function<bool()>& work) override;
  // One INSERT: the database's constraints are the rules.
  Conflict addUser(const NewUser& user) override;
  std::optional<LoggedUser> removeUser(const std::string& uid,
                                       const std::string& revocationHash) override;
  std::vector<LoggedUser> unloggedUsers() override;
  void writeAppend(const LogAppend& append) override;

  std::unique_ptr<Link> link_;
  std::string description_;
};

}  // namespace orvex::keyserver
