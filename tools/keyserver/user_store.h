#pragma once

#include <sqlite3.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "store.h"

namespace orvex::keyserver {

// The registered users in one SQLite database (WAL journal) in the data
// directory: one key server. The log lives in the same file:
//   log_entries (idx PRIMARY KEY, event, uid, crt_sha256, eck, time)
//   log_nodes (level, idx, hash; PRIMARY KEY (level, idx))
// with hashes in Base64. The embedded default. Not thread-safe: the
// server uses it from its one I/O thread.
class UserStore final : public Store {
 public:
  static constexpr const char* DATABASE_FILE = "users.db";
  struct Finalize {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
  };
  using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

  // Opens or creates the database in `directory`. Throws std::runtime_error
  // with SQLite's text when it cannot.
  explicit UserStore(const std::string& directory);

  Conflict conflict(const std::string& uid, const std::string& common_name,
                    const std::string& key) override;
  Conflict insert(const NewUser& user) override;
  std::optional<UserRecord> find(const std::string& uid) override;
  std::optional<std::string> revocationHash(const std::string& uid) override;
  bool remove(const std::string& uid, const std::string& revocation_hash) override;
  std::uint64_t logSize() override;
  std::optional<std::uint64_t> logIndex(const std::string& uid) override;
  std::vector<IndexedLogEntry> logEntries(std::uint64_t start, std::uint64_t end) override;
  std::uint64_t appendToLog(const std::vector<LogEntry>& entries) override;
  std::size_t logUnloggedUsers() override;
  std::vector<cryptobox::merkle::Hash> nodes(
      const std::vector<cryptobox::merkle::NodeId>& ids) override;
  std::string describe() const override { return "SQLite " + path_; }

  // Every user with its revocation hash, for copying them elsewhere; `visit`
  // is called once per user, in UID order.
  void forEach(const std::function<void(const NewUser&)>& visit);

 private:
  // Whether `query` (one parameter) finds a row.
  bool exists(const char* query, const std::string& value);
  // Appends `entry` at the end of the log; inside a write transaction.
  void append(const LogEntry& entry);
  // Starts a write transaction, calls `work` and commits; rolls back when
  // `work` throws or returns false.
  bool transaction(const std::function<bool()>& work);

  // A statement prepared once and reset for each use.
  sqlite3_stmt* cached(Statement& statement, const char* sql);

  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
  };
  std::string path_;
  std::unique_ptr<sqlite3, Close> db_;
  // Declared after db_: finalized before the database closes.
  Statement read_node_;
  Statement write_node_;
  Statement write_entry_;
  Statement log_size_;
};

}  // namespace orvex::keyserver
