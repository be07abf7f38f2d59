/*
 * Holds the users table of the embedded SQLite store and opens the file with the schema for both
 * users and the log. The constructor sets WAL journaling, a busy timeout and a larger page cache.
 * It then creates only what is missing, so an existing file gains new tables and indexes in place.
 * conflict and addUser share the exists helper for the name and key checks, and addUser repeats
 * every check just before its insert so both run in one transaction. Each query here prepares a
 * fresh statement per call and binds all values as parameters.
 */
#include "user_store.h"

#include <ctime>
#include <stdexcept>

#include "orvex/text.h"

namespace orvex::keyserver {
namespace {

using namespace sqlite;

// sqlite3_busy_timeout retries a locked file for up to this long before a statement fails with
// SQLITE_BUSY, which then becomes an exception.
constexpr int BUSY_TIMEOUT_MS = 5000;

// The primary key on uid also makes SQLite refuse a duplicate UID at insert time; registered is
// the server's time in seconds and orders the log backfill.
constexpr const char* SCHEMA =
    "CREATE TABLE IF NOT EXISTS users ("
    " uid TEXT PRIMARY KEY NOT NULL,"
    " crt TEXT NOT NULL,"
    " eck TEXT NOT NULL,"
    " ecks TEXT NOT NULL,"
    " revpass_hash TEXT NOT NULL,"
    " registered INTEGER NOT NULL)";
// Earlier data directories have the table without the index; it is added.
constexpr const char* KEY_INDEX = "CREATE INDEX IF NOT EXISTS users_eck ON users (eck)";
// WITHOUT ROWID clusters log_nodes on (level, idx), the exact key of every node lookup; the (uid,
// idx) index serves the latest-register query per UID.
constexpr const char* LOG_SCHEMA =
    "CREATE TABLE IF NOT EXISTS log_entries ("
    " idx INTEGER PRIMARY KEY NOT NULL,"
    " event TEXT NOT NULL,"
    " uid TEXT NOT NULL,"
    " crt_sha256 TEXT NOT NULL,"
    " eck TEXT NOT NULL,"
    " time INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS log_entries_uid ON log_entries (uid, idx);"
    "CREATE TABLE IF NOT EXISTS log_nodes ("
    " level INTEGER NOT NULL,"
    " idx INTEGER NOT NULL,"
    " hash TEXT NOT NULL,"
    " PRIMARY KEY (level, idx)) WITHOUT ROWID";
constexpr const char* INSERT_USER =
    "INSERT INTO users (uid, crt, eck, ecks, revpass_hash, registered) VALUES (?1, ?2, ?3, ?4, ?5, "
    "?6)";
constexpr const char* FIND_USER = "SELECT crt, eck, ecks FROM users WHERE uid = ?1";
constexpr const char* ALL_USERS =
    "SELECT uid, crt, eck, ecks, revpass_hash FROM users ORDER BY uid";
// A CN is taken when a user holds it as a UID or as a tag: for the CN "x" this matches the uid "x"
// or "#x".
constexpr const char* FIND_NAME = "SELECT 1 FROM users WHERE uid = ?1 OR uid = '#' || ?1 LIMIT 1";
constexpr const char* FIND_REVOCATION_HASH = "SELECT revpass_hash FROM users WHERE uid = ?1";
constexpr const char* DELETE_USER = "DELETE FROM users WHERE uid = ?1 AND revpass_hash = ?2";
constexpr const char* FIND_KEY = "SELECT 1 FROM users WHERE eck = ?1 LIMIT 1";
// Matches only while the revocation hash still agrees, so removeUser reads exactly the row it then
// deletes.
constexpr const char* FIND_LOGGED_USER =
    "SELECT crt, eck FROM users WHERE uid = ?1 AND revpass_hash = ?2";

}  // namespace

UserStore::UserStore(const std::string& directory)
    : path_(util::getPath(directory, DATABASE_FILE)) {
  sqlite3* db = nullptr;
  const std::string& path = path_;
  // FULLMUTEX puts the connection in serialized threading mode; CREATE makes the file when it does
  // not exist yet.
  const int status =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // db_ takes the handle before the status check: sqlite3_open_v2 can hand back a handle even on
  // failure, fail reads its message, and db_ closes it as the exception unwinds the constructor.
  db_.reset(db);
  if (status != SQLITE_OK) fail(db, "cannot open " + path);
  sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
  // WAL lets readers proceed while one writer commits; with WAL, synchronous=NORMAL skips the sync
  // on each commit, so a power loss may lose the latest commits but leaves a consistent file.
  execute(db, "PRAGMA journal_mode=WAL");
  execute(db, "PRAGMA synchronous=NORMAL");
  // The log's indexes and node levels are spread over the file: a larger
  // page cache (32 MiB) keeps an append's reads in memory.
  execute(db, "PRAGMA cache_size=-32768");
  // Order matters: KEY_INDEX needs the users table. LOG_SCHEMA holds several statements, which
  // sqlite3_exec runs one after another.
  execute(db, SCHEMA);
  execute(db, KEY_INDEX);
  execute(db, LOG_SCHEMA);
}

Conflict UserStore::conflict(const std::string& uid, const std::string& commonName,
                             const std::string& key) {
  // Checked as UID, then CN, then key, so a request that breaks several rules reports the first.
  if (find(uid)) return Conflict::UID;
  if (exists(FIND_NAME, commonName)) return Conflict::NAME;
  if (exists(FIND_KEY, key)) return Conflict::KEY;
  return Conflict::NONE;
}

Conflict UserStore::addUser(const NewUser& user) {
  sqlite3* db = db_.get();
  // Checked inside the write transaction: another process on the same file
  // cannot slip in between.
  const Conflict found = conflict(user.uid, user.commonName, user.record.key);
  if (found != Conflict::NONE) return found;
  auto statement = prepare(db, INSERT_USER);
  bindText(db, statement.get(), 1, user.uid);
  bindText(db, statement.get(), 2, user.record.certificatePem);
  bindText(db, statement.get(), 3, user.record.key);
  bindText(db, statement.get(), 4, user.record.keySignature);
  bindText(db, statement.get(), 5, user.revocationHash);
  // The registration time comes from the server clock, never from the request.
  bindInt(db, statement.get(), 6, static_cast<sqlite3_int64>(std::time(nullptr)));
  // Any failed step, including a UNIQUE violation on uid, throws rather than returning a Conflict.
  if (sqlite3_step(statement.get()) != SQLITE_DONE) fail(db, "cannot store user");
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

std::optional<LoggedUser> UserStore::removeUser(const std::string& uid,
                                                const std::string& revocationHash) {
  sqlite3* db = db_.get();
  auto row = prepare(db, FIND_LOGGED_USER);
  bindText(db, row.get(), 1, uid);
  bindText(db, row.get(), 2, revocationHash);
  // The row is read before the delete, so the caller still gets the removed user's certificate and
  // key.
  const int status = sqlite3_step(row.get());
  if (status == SQLITE_DONE) return std::nullopt;
  if (status != SQLITE_ROW) fail(db, "cannot read user");
  LoggedUser removed{uid, columnText(row.get(), 0), columnText(row.get(), 1)};
  auto statement = prepare(db, DELETE_USER);
  bindText(db, statement.get(), 1, uid);
  bindText(db, statement.get(), 2, revocationHash);
  if (sqlite3_step(statement.get()) != SQLITE_DONE) fail(db, "cannot remove user");
  // sqlite3_changes counts the rows of this connection's last statement; anything but one means
  // the uid and hash pair no longer matched, reported as nothing removed.
  if (sqlite3_changes(db) != 1) return std::nullopt;
  return removed;
}

// A row means the value is taken, SQLITE_DONE means it is free, and any other status throws.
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
    // The table keeps no CN, so it is derived again from the UID: "#x" gives "x".
    user.commonName = commonNameOf(user.uid);
    user.record = {columnText(statement.get(), 1), columnText(statement.get(), 2),
                   columnText(statement.get(), 3)};
    user.revocationHash = columnText(statement.get(), 4);
    visit(user);
  }
  // The loop stops at the first status that is not a row; only SQLITE_DONE means every user was
  // read.
  if (status != SQLITE_DONE) fail(db, "cannot read users");
}

}  // namespace orvex::keyserver
