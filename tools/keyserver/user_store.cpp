#include "user_store.h"

#include <ctime>
#include <stdexcept>

#include "orvex/text.h"

namespace orvex::keyserver {
namespace {

struct Finalize {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

constexpr int BUSY_TIMEOUT_MS = 5000;

constexpr const char* SCHEMA =
    "CREATE TABLE IF NOT EXISTS users ("
    " uid TEXT PRIMARY KEY NOT NULL,"
    " crt TEXT NOT NULL,"
    " eck TEXT NOT NULL,"
    " ecks TEXT NOT NULL,"
    " revpass_hash TEXT NOT NULL,"
    " registered INTEGER NOT NULL)";
constexpr const char* INSERT_USER =
    "INSERT INTO users (uid, crt, eck, ecks, revpass_hash, registered) VALUES (?1, ?2, ?3, ?4, ?5, "
    "?6)";
// Earlier data directories have the table without the index; it is added.
constexpr const char* KEY_INDEX = "CREATE INDEX IF NOT EXISTS users_eck ON users (eck)";
constexpr const char* FIND_USER = "SELECT crt, eck, ecks FROM users WHERE uid = ?1";
constexpr const char* ALL_USERS =
    "SELECT uid, crt, eck, ecks, revpass_hash FROM users ORDER BY uid";
constexpr const char* FIND_NAME = "SELECT 1 FROM users WHERE uid = ?1 OR uid = '#' || ?1 LIMIT 1";
constexpr const char* FIND_REVOCATION_HASH = "SELECT revpass_hash FROM users WHERE uid = ?1";
constexpr const char* DELETE_USER = "DELETE FROM users WHERE uid = ?1 AND revpass_hash = ?2";
constexpr const char* FIND_KEY = "SELECT 1 FROM users WHERE eck = ?1 LIMIT 1";

[[noreturn]] void fail(sqlite3* db, const std::string& context) {
  throw std::runtime_error(context + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

void execute(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message != nullptr ? message : "unknown error";
    sqlite3_free(message);
    throw std::runtime_error(std::string("database statement failed: ") + text);
  }
}

Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) fail(db, "cannot prepare");
  return Statement(statement);
}

void bindText(sqlite3* db, sqlite3_stmt* statement, int index, const std::string& text) {
  if (sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    fail(db, "cannot bind");
  }
}

std::string columnText(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  return text != nullptr
             ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
             : std::string();
}

}  // namespace

UserStore::UserStore(const std::string& directory)
    : path_(util::getPath(directory, DATABASE_FILE)) {
  sqlite3* db = nullptr;
  const std::string& path = path_;
  const int status =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  db_.reset(db);
  if (status != SQLITE_OK) fail(db, "cannot open " + path);
  sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
  execute(db, "PRAGMA journal_mode=WAL");
  execute(db, "PRAGMA synchronous=NORMAL");
  execute(db, SCHEMA);
  execute(db, KEY_INDEX);
}

Conflict UserStore::conflict(const std::string& uid, const std::string& common_name,
                             const std::string& key) {
  if (find(uid)) return Conflict::UID;
  if (exists(FIND_NAME, common_name)) return Conflict::NAME;
  if (exists(FIND_KEY, key)) return Conflict::KEY;
  return Conflict::NONE;
}

Conflict UserStore::insert(const NewUser& user) {
  sqlite3* db = db_.get();
  // The checks and the insert in one write transaction: another process on
  // the same file cannot slip in between.
  execute(db, "BEGIN IMMEDIATE");
  struct Rollback {
    sqlite3* db;
    bool done = false;
    ~Rollback() {
      if (!done) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  } rollback{db};
  const Conflict found = conflict(user.uid, user.common_name, user.record.key);
  if (found != Conflict::NONE) return found;
  auto statement = prepare(db, INSERT_USER);
  bindText(db, statement.get(), 1, user.uid);
  bindText(db, statement.get(), 2, user.record.certificate_pem);
  bindText(db, statement.get(), 3, user.record.key);
  bindText(db, statement.get(), 4, user.record.key_signature);
  bindText(db, statement.get(), 5, user.revocation_hash);
  if (sqlite3_bind_int64(statement.get(), 6, static_cast<sqlite3_int64>(std::time(nullptr))) !=
      SQLITE_OK) {
    fail(db, "cannot bind");
  }
  if (sqlite3_step(statement.get()) != SQLITE_DONE) fail(db, "cannot store user");
  execute(db, "COMMIT");
  rollback.done = true;
  return Conflict::NONE;
}

std::optional<UserRecord> UserStore::find(const std::string& uid) {
  sqlite3* db = db_.get();
  auto statement = prepare(db, FIND_USER);
  bindText(db, statement.get(), 1, uid);
  const int status = sqlite3_step(statement.get());
  if (status == SQLITE_DONE) return std::nullopt;
  if (status != SQLITE_ROW) fail(db, "cannot read user");
  return UserRecord{columnText(statement.get(), 0), columnText(statement.get(), 1),
                    columnText(statement.get(), 2)};
}

std::optional<std::string> UserStore::revocationHash(const std::string& uid) {
  sqlite3* db = db_.get();
  auto statement = prepare(db, FIND_REVOCATION_HASH);
  bindText(db, statement.get(), 1, uid);
  const int status = sqlite3_step(statement.get());
  if (status == SQLITE_DONE) return std::nullopt;
  if (status != SQLITE_ROW) fail(db, "cannot read user");
  return columnText(statement.get(), 0);
}

bool UserStore::remove(const std::string& uid, const std::string& revocation_hash) {
  sqlite3* db = db_.get();
  auto statement = prepare(db, DELETE_USER);
  bindText(db, statement.get(), 1, uid);
  bindText(db, statement.get(), 2, revocation_hash);
  if (sqlite3_step(statement.get()) != SQLITE_DONE) fail(db, "cannot remove user");
  return sqlite3_changes(db) == 1;
}

bool UserStore::exists(const char* query, const std::string& value) {
  sqlite3* db = db_.get();
  auto statement = prepare(db, query);
  bindText(db, statement.get(), 1, value);
  const int status = sqlite3_step(statement.get());
  if (status == SQLITE_ROW) return true;
  if (status != SQLITE_DONE) fail(db, "cannot read users");
  return false;
}

void UserStore::forEach(const std::function<void(const NewUser&)>& visit) {
  sqlite3* db = db_.get();
  auto statement = prepare(db, ALL_USERS);
  int status = SQLITE_ROW;
  while ((status = sqlite3_step(statement.get())) == SQLITE_ROW) {
    NewUser user;
    user.uid = columnText(statement.get(), 0);
    user.common_name = commonNameOf(user.uid);
    user.record = {columnText(statement.get(), 1), columnText(statement.get(), 2),
                   columnText(statement.get(), 3)};
    user.revocation_hash = columnText(statement.get(), 4);
    visit(user);
  }
  if (status != SQLITE_DONE) fail(db, "cannot read users");
}

}  // namespace orvex::keyserver
