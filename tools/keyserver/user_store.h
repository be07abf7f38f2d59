#pragma once

#include <sqlite3.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "store.h"

namespace orvex::keyserver {

// The registered users in one SQLite database (WAL journal) in the data
// directory: one key server. The embedded default. Not thread-safe: the
// server uses it from its one I/O thread.
class UserStore final : public Store {
 public:
  static constexpr const char* DATABASE_FILE = "users.db";

  // Opens or creates the database in `directory`. Throws std::runtime_error
  // with SQLite's text when it cannot.
  explicit UserStore(const std::string& directory);

  Conflict conflict(const std::string& uid, const std::string& common_name,
                    const std::string& key) override;
  Conflict insert(const NewUser& user) override;
  std::optional<UserRecord> find(const std::string& uid) override;
  std::optional<std::string> revocationHash(const std::string& uid) override;
  bool remove(const std::string& uid, const std::string& revocation_hash) override;
  std::string describe() const override { return "SQLite " + path_; }

  // Every user with its revocation hash, for copying them elsewhere; `visit`
  // is called once per user, in UID order.
  void forEach(const std::function<void(const NewUser&)>& visit);

 private:
  // Whether `query` (one parameter) finds a row.
  bool exists(const char* query, const std::string& value);

  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
  };
  std::string path_;
  std::unique_ptr<sqlite3, Close> db_;
};

}  // namespace orvex::keyserver
