#include "user_store.h"

#include <ctime>
#include <stdexcept>

#include "orvex/text.h"

namespace orvex::keyserver {
namespace {

using Statement = UserStore::Statement;
namespace merkle = cryptobox::merkle;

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
constexpr const char* FIND_LOGGED_USER =
    "SELECT crt, eck FROM users WHERE uid = ?1 AND revpass_hash = ?2";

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
constexpr const char* LOG_SIZE = "SELECT COALESCE(MAX(idx) + 1, 0) FROM log_entries";
constexpr const char* INSERT_ENTRY =
    "INSERT INTO log_entries (idx, event, uid, crt_sha256, eck, time) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr const char* INSERT_NODE = "INSERT INTO log_nodes (level, idx, hash) VALUES (?1, ?2, ?3)";
constexpr const char* READ_NODE = "SELECT hash FROM log_nodes WHERE level = ?1 AND idx = ?2";
constexpr const char* FIND_LOG_INDEX =
    "SELECT idx FROM log_entries WHERE uid = ?1 AND event = 'register' ORDER BY idx DESC LIMIT 1";
constexpr const char* READ_ENTRIES =
    "SELECT idx, event, uid, crt_sha256, eck, time FROM log_entries "
    "WHERE idx >= ?1 AND idx < ?2 ORDER BY idx";
constexpr const char* UNLOGGED_USERS =
    "SELECT uid, crt, eck FROM users WHERE NOT EXISTS (SELECT 1 FROM log_entries "
    "WHERE log_entries.uid = users.uid AND log_entries.event = 'register') ORDER BY registered, uid";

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

void bindInt(sqlite3* db, sqlite3_stmt* statement, int index, sqlite3_int64 value) {
  if (sqlite3_bind_int64(statement, index, value) != SQLITE_OK) fail(db, "cannot bind");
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
  // The log's indexes and node levels are spread over the file: a larger
  // page cache (32 MiB) keeps an append's reads in memory.
  execute(db, "PRAGMA cache_size=-32768");
  execute(db, SCHEMA);
  execute(db, KEY_INDEX);
  execute(db, LOG_SCHEMA);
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
  append(logEntryFor(LogEntry::REGISTER, user.uid, user.record.certificate_pem, user.record.key));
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
  return transaction([&] {
    auto row = prepare(db, FIND_LOGGED_USER);
    bindText(db, row.get(), 1, uid);
    bindText(db, row.get(), 2, revocation_hash);
    const int status = sqlite3_step(row.get());
    if (status == SQLITE_DONE) return false;
    if (status != SQLITE_ROW) fail(db, "cannot read user");
    const LogEntry entry =
        logEntryFor(LogEntry::REVOKE, uid, columnText(row.get(), 0), columnText(row.get(), 1));
    auto statement = prepare(db, DELETE_USER);
    bindText(db, statement.get(), 1, uid);
    bindText(db, statement.get(), 2, revocation_hash);
    if (sqlite3_step(statement.get()) != SQLITE_DONE) fail(db, "cannot remove user");
    if (sqlite3_changes(db) != 1) return false;
    append(entry);
    return true;
  });
}

bool UserStore::transaction(const std::function<bool()>& work) {
  sqlite3* db = db_.get();
  execute(db, "BEGIN IMMEDIATE");
  bool commit = false;
  try {
    commit = work();
  } catch (...) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  execute(db, commit ? "COMMIT" : "ROLLBACK");
  return commit;
}

sqlite3_stmt* UserStore::cached(Statement& statement, const char* sql) {
  if (!statement) statement = prepare(db_.get(), sql);
  sqlite3_reset(statement.get());
  sqlite3_clear_bindings(statement.get());
  return statement.get();
}

void UserStore::append(const LogEntry& entry) {
  sqlite3* db = db_.get();
  const std::uint64_t index = logSize();
  auto nodes = nodesForAppend(index, entry, *this);
  sqlite3_stmt* insert = cached(write_entry_, INSERT_ENTRY);
  bindInt(db, insert, 1, static_cast<sqlite3_int64>(index));
  bindText(db, insert, 2, entry.event);
  bindText(db, insert, 3, entry.uid);
  bindText(db, insert, 4, util::base64::encode(entry.certificate_sha256));
  bindText(db, insert, 5, entry.key);
  bindInt(db, insert, 6, entry.time);
  if (sqlite3_step(insert) != SQLITE_DONE) fail(db, "cannot append to the log");
  sqlite3_reset(insert);
  for (const auto& [id, hash] : nodes) {
    sqlite3_stmt* node = cached(write_node_, INSERT_NODE);
    bindInt(db, node, 1, id.level);
    bindInt(db, node, 2, static_cast<sqlite3_int64>(id.index));
    bindText(db, node, 3, util::base64::encode(hash));
    if (sqlite3_step(node) != SQLITE_DONE) fail(db, "cannot append to the log");
    sqlite3_reset(node);
  }
}

std::vector<merkle::Hash> UserStore::nodes(const std::vector<merkle::NodeId>& ids) {
  sqlite3* db = db_.get();
  std::vector<merkle::Hash> hashes;
  hashes.reserve(ids.size());
  for (const merkle::NodeId& id : ids) {
    sqlite3_stmt* read = cached(read_node_, READ_NODE);
    bindInt(db, read, 1, id.level);
    bindInt(db, read, 2, static_cast<sqlite3_int64>(id.index));
    if (sqlite3_step(read) != SQLITE_ROW) fail(db, "log node missing");
    hashes.push_back(util::base64::decode(columnText(read, 0)));
    // A statement left open would hold its read snapshot.
    sqlite3_reset(read);
  }
  return hashes;
}

std::uint64_t UserStore::logSize() {
  sqlite3* db = db_.get();
  sqlite3_stmt* statement = cached(log_size_, LOG_SIZE);
  if (sqlite3_step(statement) != SQLITE_ROW) fail(db, "cannot read the log");
  const auto size = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 0));
  sqlite3_reset(statement);
  return size;
}

std::optional<std::uint64_t> UserStore::logIndex(const std::string& uid) {
  sqlite3* db = db_.get();
  auto statement = prepare(db, FIND_LOG_INDEX);
  bindText(db, statement.get(), 1, uid);
  const int status = sqlite3_step(statement.get());
  if (status == SQLITE_DONE) return std::nullopt;
  if (status != SQLITE_ROW) fail(db, "cannot read the log");
  return static_cast<std::uint64_t>(sqlite3_column_int64(statement.get(), 0));
}

std::vector<IndexedLogEntry> UserStore::logEntries(std::uint64_t start, std::uint64_t end) {
  sqlite3* db = db_.get();
  auto statement = prepare(db, READ_ENTRIES);
  bindInt(db, statement.get(), 1, static_cast<sqlite3_int64>(start));
  bindInt(db, statement.get(), 2, static_cast<sqlite3_int64>(end));
  std::vector<IndexedLogEntry> entries;
  int status = SQLITE_ROW;
  while ((status = sqlite3_step(statement.get())) == SQLITE_ROW) {
    sqlite3_stmt* row = statement.get();
    entries.push_back({static_cast<std::uint64_t>(sqlite3_column_int64(row, 0)),
                       LogEntry{columnText(row, 1), columnText(row, 2),
                                util::base64::decode(columnText(row, 3)), columnText(row, 4),
                                sqlite3_column_int64(row, 5)}});
  }
  if (status != SQLITE_DONE) fail(db, "cannot read the log");
  return entries;
}

std::uint64_t UserStore::appendToLog(const std::vector<LogEntry>& entries) {
  std::uint64_t first = 0;
  transaction([&] {
    first = logSize();
    for (const LogEntry& entry : entries) append(entry);
    return true;
  });
  return first;
}

std::size_t UserStore::logUnloggedUsers() {
  sqlite3* db = db_.get();
  std::size_t count = 0;
  transaction([&] {
    auto statement = prepare(db, UNLOGGED_USERS);
    std::vector<LogEntry> entries;
    int status = SQLITE_ROW;
    while ((status = sqlite3_step(statement.get())) == SQLITE_ROW) {
      entries.push_back(logEntryFor(LogEntry::REGISTER, columnText(statement.get(), 0),
                                    columnText(statement.get(), 1),
                                    columnText(statement.get(), 2)));
    }
    if (status != SQLITE_DONE) fail(db, "cannot read users");
    for (const LogEntry& entry : entries) append(entry);
    count = entries.size();
    return true;
  });
  return count;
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
