// The transparency log's SQL of UserStore (see logged_store.h for what an
// append writes).
#include <stdexcept>

#include "orvex/text.h"
#include "user_store.h"

namespace orvex::keyserver {
namespace {

using namespace sqlite;
namespace merkle = cryptobox::merkle;

// One past the highest index, or 0 for an empty table: with indices 0 to 4 stored it gives 5. It
// equals the number of entries only while the indices have no gaps.
constexpr const char* LOG_SIZE = "SELECT COALESCE(MAX(idx) + 1, 0) FROM log_entries";
constexpr const char* INSERT_ENTRY =
    "INSERT INTO log_entries (idx, event, uid, crt_sha256, eck, time) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr const char* INSERT_NODE = "INSERT INTO log_nodes (level, idx, hash) VALUES (?1, ?2, ?3)";
constexpr const char* READ_NODE = "SELECT hash FROM log_nodes WHERE level = ?1 AND idx = ?2";
// A UID registered, revoked and registered again has several register entries; ORDER BY idx DESC
// LIMIT 1 picks the newest, using the (uid, idx) index.
constexpr const char* FIND_LOG_INDEX =
    "SELECT idx FROM log_entries WHERE uid = ?1 AND event = 'register' ORDER BY idx DESC LIMIT 1";
constexpr const char* READ_ENTRIES =
    "SELECT idx, event, uid, crt_sha256, eck, time FROM log_entries "
    "WHERE idx >= ?1 AND idx < ?2 ORDER BY idx";
// Users with no register entry at all, oldest registration first and uid breaking ties, so the
// backfill appends them in a stable order.
constexpr const char* UNLOGGED_USERS =
    "SELECT uid, crt, eck FROM users WHERE NOT EXISTS (SELECT 1 FROM log_entries "
    "WHERE log_entries.uid = users.uid AND log_entries.event = 'register') ORDER BY registered, uid";

}  // namespace

// Taking the write lock at BEGIN, waiting up to the busy timeout, keeps two servers from both
// reading the log size and then colliding on the same index.
bool UserStore::logTransaction(const std::function<bool()>& work) {
  sqlite3* db = db_.get();
  execute(db, "BEGIN IMMEDIATE");
  bool commit = false;
  try {
    // work returning false rolls back without an error; an exception rolls back and is rethrown
    // unchanged, the rollback's own status being ignored.
    commit = work();
  } catch (...) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  execute(db, commit ? "COMMIT" : "ROLLBACK");
  return commit;
}

void UserStore::writeAppend(const LogAppend& append) {
  sqlite3* db = db_.get();
  // The compiled insert lives in writeEntry_ across appends; the reset after stepping leaves no
  // statement active until its next use.
  sqlite3_stmt* insert = cached(db, writeEntry_, INSERT_ENTRY);
  bindInt(db, insert, 1, static_cast<sqlite3_int64>(append.index));
  bindText(db, insert, 2, append.entry.event);
  bindText(db, insert, 3, append.entry.uid);
  bindText(db, insert, 4, append.certificateSha256Base64);
  bindText(db, insert, 5, append.entry.key);
  bindInt(db, insert, 6, append.entry.time);
  if (sqlite3_step(insert) != SQLITE_DONE) fail(db, "cannot append to the log");
  sqlite3_reset(insert);
  // One row per node the append completes; the primary key (level, idx) refuses a node written
  // twice.
  for (const LogAppend::Node& node : append.nodes) {
    sqlite3_stmt* write = cached(db, writeNode_, INSERT_NODE);
    bindInt(db, write, 1, node.level);
    bindInt(db, write, 2, static_cast<sqlite3_int64>(node.index));
    bindText(db, write, 3, node.hash);
    if (sqlite3_step(write) != SQLITE_DONE) fail(db, "cannot append to the log");
    sqlite3_reset(write);
  }
}

// Returns one hash per id, in the order of ids; a missing node throws instead of leaving a gap.
std::vector<merkle::Hash> UserStore::nodes(const std::vector<merkle::NodeId>& ids) {
  sqlite3* db = db_.get();
  std::vector<merkle::Hash> hashes;
  hashes.reserve(ids.size());
  for (const merkle::NodeId& id : ids) {
    sqlite3_stmt* read = cached(db, readNode_, READ_NODE);
    bindInt(db, read, 1, id.level);
    bindInt(db, read, 2, static_cast<sqlite3_int64>(id.index));
    if (sqlite3_step(read) != SQLITE_ROW) fail(db, "log node missing");
    // Stored as Base64 text and decoded back to the raw hash bytes.
    hashes.push_back(util::base64::decode(columnText(read, 0)));
    // A statement left open would hold its read snapshot.
    sqlite3_reset(read);
  }
  return hashes;
}

std::uint64_t UserStore::logSize() {
  sqlite3* db = db_.get();
  sqlite3_stmt* statement = cached(db, logSize_, LOG_SIZE);
  // COALESCE yields one row even for an empty log, so anything other than SQLITE_ROW is an error.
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
  // Half-open range: start 3 and end 5 return entries 3 and 4 where they exist; absent indices are
  // skipped, not reported.
  bindInt(db, statement.get(), 1, static_cast<sqlite3_int64>(start));
  bindInt(db, statement.get(), 2, static_cast<sqlite3_int64>(end));
  std::vector<IndexedLogEntry> entries;
  int status = SQLITE_ROW;
  while ((status = sqlite3_step(statement.get())) == SQLITE_ROW) {
    sqlite3_stmt* row = statement.get();
    // crt_sha256 is decoded back to the raw bytes LogEntry keeps, while eck stays the Base64 text
    // it was stored as.
    entries.push_back({static_cast<std::uint64_t>(sqlite3_column_int64(row, 0)),
                       LogEntry{columnText(row, 1), columnText(row, 2),
                                util::base64::decode(columnText(row, 3)), columnText(row, 4),
                                sqlite3_column_int64(row, 5)}});
  }
  if (status != SQLITE_DONE) fail(db, "cannot read the log");
  return entries;
}

std::vector<LoggedUser> UserStore::unloggedUsers() {
  sqlite3* db = db_.get();
  // All rows are collected before returning, so this SELECT is finished before the caller appends
  // to log_entries.
  auto statement = prepare(db, UNLOGGED_USERS);
  std::vector<LoggedUser> users;
  int status = SQLITE_ROW;
  while ((status = sqlite3_step(statement.get())) == SQLITE_ROW) {
    users.push_back({columnText(statement.get(), 0), columnText(statement.get(), 1),
                     columnText(statement.get(), 2)});
  }
  if (status != SQLITE_DONE) fail(db, "cannot read users");
  return users;
}

}  // namespace orvex::keyserver
