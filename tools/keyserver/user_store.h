#pragma once

#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>

namespace orvex::keyserver {

// What the key server answers for a registered UID.
struct UserRecord {
  std::string certificate_pem;  // "crt"
  std::string key;              // "eck", Base64 as received
  std::string key_signature;    // "ecks", Base64 as received
};

// The registered users, one SQLite database (WAL journal) in the data
// directory. Every statement binds its values; nothing from a request is
// ever part of SQL text. Not thread-safe: the server uses it from its one
// I/O thread, which makes a check followed by an insert atomic.
class UserStore {
 public:
  static constexpr const char* DATABASE_FILE = "users.db";

  // Opens or creates the database in `directory`. Throws std::runtime_error
  // with SQLite's text when it cannot.
  explicit UserStore(const std::string& directory);

  // Stores a new user; false when the UID is already registered (the caller
  // checks the name and the key beforehand, on the same thread). The
  // revocation password arrives already hashed. Throws std::runtime_error on
  // a database failure.
  bool insert(const std::string& uid, const UserRecord& record, const std::string& revocation_hash);

  // The user's record, if registered.
  std::optional<UserRecord> find(const std::string& uid);

  // Whether a certificate for `common_name` was issued: to the UID
  // `common_name` or to the tag "#" + `common_name`.
  bool nameIssued(const std::string& common_name);

  // The stored revocation hash of `uid`, if registered.
  std::optional<std::string> revocationHash(const std::string& uid);

  // Removes `uid` if it is still registered with `revocation_hash` (so a
  // registration made in between is never removed); whether it removed it.
  bool remove(const std::string& uid, const std::string& revocation_hash);

  // Whether `key` ("eck" as stored) is registered to any UID.
  bool keyRegistered(const std::string& key);

 private:
  // Whether `query` (one parameter) finds a row.
  bool exists(const char* query, const std::string& value);

  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
  };
  std::unique_ptr<sqlite3, Close> db_;
};

}  // namespace orvex::keyserver
