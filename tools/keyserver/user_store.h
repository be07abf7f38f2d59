#pragma once

#include <functional>
#include <optional>
#include <string>

#include "logged_store.h"
#include "sqlite_statement.h"

namespace orvex::keyserver {

// The registered users in one SQLite database (WAL journal) in the data
// directory: one key server. The log lives in the same file:
//   log_entries (idx PRIMARY KEY, event, uid, crt_sha256, eck, time)
//   log_nodes (level, idx, hash; PRIMARY KEY (level, idx))
// with hashes in Base64. The embedded default. Not thread-safe: the
// server uses it from its one I/O thread. The users' SQL is in
// user_store.cpp, the log's in user_store_log.cpp.
class UserStore final : public LoggedStore {
 public:
  static constexpr const char* DATABASE_FILE = "users.db";

  // Opens or creates the database in `directory`. Throws std::runtime_error
  // with SQLite's text when it cannot.
  explicit UserStore(const std::string& directory);

  Conflict conflict(const std::string& uid, const std::string& commonName,
                    const std::string& key) override;
  std::optional<UserRecord> find(const std::string& uid) override;
  std::optional<std::string> revocationHash(const std::string& uid) override;
  std::uint64_t logSize() override;
  std::optional<std::uint64_t> logIndex(const std::string& uid) override;
  std::vector<IndexedLogEntry> logEntries(std::uint64_t start, std::uint64_t end) override;
  std::vector<cryptobox::merkle::Hash> nodes(
      const std::vector<cryptobox::merkle::NodeId>& ids) override;
  std::string describe() const override { return "SQLite " + path_; }

  // Every user with its revocation hash, for copying them elsewhere; `visit`
  // is called once per user, in UID order.
  void forEach(const std::function<void(const NewUser&)>& visit);

 private:
  // BEGIN IMMEDIATE: the write lock of the file, so also against another
  // process on it.
  bool logTransaction(const std::function<bool()>& work) override;
  Conflict addUser(const NewUser& user) override;
  std::optional<LoggedUser> removeUser(const std::string& uid,
                                       const std::string& revocationHash) override;
  std::vector<LoggedUser> unloggedUsers() override;
  void writeAppend(const LogAppend& append) override;

  // Whether `query` (one parameter) finds a row.
  bool exists(const char* query, const std::string& value);

  std::string path_;
  sqlite::Database db_;
  // Declared after db_: finalized before the database closes.
  sqlite::Statement readNode_;
  sqlite::Statement writeNode_;
  sqlite::Statement writeEntry_;
  sqlite::Statement logSize_;
};

}  // namespace orvex::keyserver
