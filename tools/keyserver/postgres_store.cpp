/*
 * Keeps registered users, a transparency log and metadata in PostgreSQL through a Link: one libpq
 * connection used from the I/O thread, with a background thread that reconnects. The constructor
 * checks the target, connects and creates the tables in one transaction under an advisory lock.
 * insert() and remove() change keyserver_users and append the matching log entry inside one
 * logTransaction(), which serialises appends across nodes with a second advisory lock. append()
 * numbers each entry by logSize() and stores the Merkle nodes that nodesForAppend() returns.
 * bindAuthority() and bindLog() record first-come values in keyserver_metadata; a node whose
 * values differ from the recorded ones gets an error.
 */
#include "postgres_store.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/secret.h"
#include "orvex/text.h"
#include "orvex/thread_annotations.h"

namespace orvex::keyserver {
namespace {

using Clock = std::chrono::steady_clock;

// unique_ptr deleters, so each libpq object is released on every exit path, including a throw.
struct ConnFree {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
using Conn = std::unique_ptr<PGconn, ConnFree>;
struct ResultFree {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;
// PQconninfoFree frees the whole option array that PQconninfoParse returns.
struct OptionsFree {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};
using ConninfoOptions = std::unique_ptr<PQconninfoOption, OptionsFree>;

// These names must match the constraints in USERS_TABLE; insert() maps a unique violation to a
// Conflict by comparing the reported constraint name with them.
constexpr const char* UID_CONSTRAINT = "keyserver_users_uid";
constexpr const char* NAME_CONSTRAINT = "keyserver_users_cn";
constexpr const char* KEY_CONSTRAINT = "keyserver_users_eck";
// SQLSTATE unique_violation.
constexpr const char* UNIQUE_VIOLATION = "23505";
// SQLSTATE lock_not_available, which the server raises when lock_timeout ends a wait for a lock.
constexpr const char* LOCK_NOT_AVAILABLE = "55P03";
// Row names in keyserver_metadata, used by bindAuthority() and bindLog().
constexpr const char* AUTHORITY_KEY = "authority_sha256";
constexpr const char* LOG_ORIGIN_KEY = "log_origin";
constexpr const char* LOG_KEY_KEY = "log_public_key";
// Any fixed number: nodes creating the schema at once take turns.
constexpr const char* SCHEMA_LOCK = "SELECT pg_advisory_xact_lock(7294011)";
// Held by every append until it commits: the log grows one entry at a time
// whichever node appends.
constexpr const char* LOG_LOCK = "SELECT pg_advisory_xact_lock(7294012)";

// Each of uid, cn and eck is unique on its own; ecks and revpass_hash are not.
constexpr const char* USERS_TABLE =
    "CREATE TABLE IF NOT EXISTS keyserver_users ("
    " uid TEXT NOT NULL,"
    " cn TEXT NOT NULL,"
    " crt TEXT NOT NULL,"
    " eck TEXT NOT NULL,"
    " ecks TEXT NOT NULL,"
    " revpass_hash TEXT NOT NULL,"
    " registered BIGINT NOT NULL,"
    " CONSTRAINT keyserver_users_uid PRIMARY KEY (uid),"
    " CONSTRAINT keyserver_users_cn UNIQUE (cn),"
    " CONSTRAINT keyserver_users_eck UNIQUE (eck))";
constexpr const char* METADATA_TABLE =
    "CREATE TABLE IF NOT EXISTS keyserver_metadata ("
    " name TEXT PRIMARY KEY,"
    " value TEXT NOT NULL)";
// registered is the server's clock in whole seconds since the epoch, not the client's.
constexpr const char* INSERT_USER =
    "INSERT INTO keyserver_users (uid, cn, crt, eck, ecks, revpass_hash, registered) "
    "VALUES ($1, $2, $3, $4, $5, $6, extract(epoch FROM now())::bigint)";
// DO NOTHING without a conflict target skips a row clashing on any of the three unique columns.
// The server then reports zero rows instead of raising, which import() reads.
constexpr const char* IMPORT_USER =
    "INSERT INTO keyserver_users (uid, cn, crt, eck, ecks, revpass_hash, registered) "
    "VALUES ($1, $2, $3, $4, $5, $6, extract(epoch FROM now())::bigint) "
    "ON CONFLICT DO NOTHING";
// The uid is tested first, then cn, then eck: a request clashing on both name and key gives 2.
constexpr const char* FIND_CONFLICT =
    "SELECT CASE"
    " WHEN EXISTS (SELECT 1 FROM keyserver_users WHERE uid = $1) THEN 1"
    " WHEN EXISTS (SELECT 1 FROM keyserver_users WHERE cn = $2) THEN 2"
    " WHEN EXISTS (SELECT 1 FROM keyserver_users WHERE eck = $3) THEN 3"
    " ELSE 0 END";
constexpr const char* FIND_USER = "SELECT crt, eck, ecks FROM keyserver_users WHERE uid = $1";
constexpr const char* FIND_REVOCATION_HASH =
    "SELECT revpass_hash FROM keyserver_users WHERE uid = $1";
constexpr const char* DELETE_USER =
    "DELETE FROM keyserver_users WHERE uid = $1 AND revpass_hash = $2";
constexpr const char* LOG_ENTRIES_TABLE =
    "CREATE TABLE IF NOT EXISTS keyserver_log_entries ("
    " idx BIGINT PRIMARY KEY,"
    " event TEXT NOT NULL,"
    " uid TEXT NOT NULL,"
    " crt_sha256 TEXT NOT NULL,"
    " eck TEXT NOT NULL,"
    " time BIGINT NOT NULL)";
constexpr const char* LOG_UID_INDEX =
    "CREATE INDEX IF NOT EXISTS keyserver_log_entries_uid ON keyserver_log_entries (uid, idx)";
constexpr const char* LOG_NODES_TABLE =
    "CREATE TABLE IF NOT EXISTS keyserver_log_nodes ("
    " level INT NOT NULL,"
    " idx BIGINT NOT NULL,"
    " hash TEXT NOT NULL,"
    " PRIMARY KEY (level, idx))";
// One past the highest index, or 0 on an empty log: entries 0 to 4 give 5. It equals the entry
// count only while indices stay contiguous, which appends under LOG_LOCK keep.
constexpr const char* LOG_SIZE = "SELECT COALESCE(MAX(idx) + 1, 0) FROM keyserver_log_entries";
constexpr const char* INSERT_ENTRY =
    "INSERT INTO keyserver_log_entries (idx, event, uid, crt_sha256, eck, time) "
    "VALUES ($1, $2, $3, $4, $5, $6)";
// Arrays of numbers and Base64 texts: no element needs quoting.
constexpr const char* INSERT_NODES =
    "INSERT INTO keyserver_log_nodes (level, idx, hash) "
    "SELECT * FROM unnest($1::int[], $2::bigint[], $3::text[])";
// The join returns only the nodes that exist, in no guaranteed order, so nodes() matches rows to
// ids by key.
constexpr const char* READ_NODES =
    "SELECT n.level, n.idx, n.hash FROM keyserver_log_nodes n "
    "JOIN unnest($1::int[], $2::bigint[]) AS w(level, idx) ON n.level = w.level AND n.idx = w.idx";
// The latest register entry for the UID.
constexpr const char* FIND_LOG_INDEX =
    "SELECT idx FROM keyserver_log_entries WHERE uid = $1 AND event = 'register' "
    "ORDER BY idx DESC LIMIT 1";
// Half-open range: start 3 and end 5 return entries 3 and 4.
constexpr const char* READ_ENTRIES =
    "SELECT idx, event, uid, crt_sha256, eck, time FROM keyserver_log_entries "
    "WHERE idx >= $1 AND idx < $2 ORDER BY idx";
// RETURNING hands remove() the deleted row's crt and eck for its revoke entry, within the same
// statement. revpass_hash must match the stored text exactly.
constexpr const char* DELETE_LOGGED_USER =
    "DELETE FROM keyserver_users WHERE uid = $1 AND revpass_hash = $2 RETURNING crt, eck";
// Users with no register entry, ordered by registration time and then uid, so the entries are
// appended in a fixed order.
constexpr const char* UNLOGGED_USERS =
    "SELECT uid, crt, eck FROM keyserver_users u WHERE NOT EXISTS (SELECT 1 FROM "
    "keyserver_log_entries l WHERE l.uid = u.uid AND l.event = 'register') "
    "ORDER BY registered, uid";
// DO NOTHING keeps the first value ever stored; recordOnce() reads it back.
constexpr const char* RECORD_AUTHORITY =
    "INSERT INTO keyserver_metadata (name, value) VALUES ($1, $2) ON CONFLICT (name) DO NOTHING";
constexpr const char* FIND_AUTHORITY = "SELECT value FROM keyserver_metadata WHERE name = $1";

// An SQL statement the server refused (not a failed link).
class SqlError : public std::runtime_error {
 public:
  // Carries the SQLSTATE and the constraint name so callers can tell a unique violation on a given
  // column from other refusals.
  SqlError(const std::string& text, std::string state, std::string constraint)
      : std::runtime_error(text), state_(std::move(state)), constraint_(std::move(constraint)) {}
  const std::string& state() const { return state_; }
  const std::string& constraint() const { return constraint_; }

 private:
  std::string state_;
  std::string constraint_;
};

// A null text gives an empty string; trailing newlines and spaces are removed.
std::string trimmed(const char* text) {
  std::string out = text != nullptr ? text : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// States that say the link or the server is away rather than the statement
// wrong: connection exceptions (08), shutdown or start-up (57P0x), a
// statement stopped by the time limit (57014), too many connections (53300).
bool meansUnavailable(const std::string& state) {
  // rfind(x, 0) == 0 tests for a prefix, so "08006" counts as unavailable.
  return state.rfind("08", 0) == 0 || state.rfind("57P0", 0) == 0 || state == "57014" ||
         state == "53300";
}

}  // namespace

// URI prefixes, or any '=' for a key=value string: "host=db dbname=keys" passes, "/var/lib/store"
// does not.
bool isPostgresTarget(const std::string& store) {
  return store.rfind("postgresql://", 0) == 0 || store.rfind("postgres://", 0) == 0 ||
         store.find('=') != std::string::npos;
}

void checkPostgresTarget(const std::string& target) {
  if (!isPostgresTarget(target)) {
    throw std::invalid_argument(
        "--store expects postgresql://HOST:PORT/DATABASE or a libpq connection string "
        "(\"host=... dbname=...\")");
  }
  // libpq sets `error` on a parse failure; a null result with no message is reported as out of
  // memory.
  char* error = nullptr;
  const ConninfoOptions options(PQconninfoParse(target.c_str(), &error));
  if (!options) {
    const std::string text = trimmed(error);
    PQfreemem(error);
    throw std::invalid_argument("cannot read --store: " + (text.empty() ? "out of memory" : text));
  }
  // libpq ends the option array with an entry whose keyword is null.
  for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
    // An empty password value is accepted; only a non-empty one is refused.
    if (std::strcmp(option->keyword, "password") == 0 && option->val != nullptr &&
        option->val[0] != '\0') {
      throw std::invalid_argument(
          "--store must not contain a password: every local user can read the command line. "
          "Give it with --store-password-file FILE, PGPASSFILE or PGPASSWORD instead");
    }
  }
}

// One connection to the database, used from the I/O thread, and a thread
// that makes a new one in the background once it has failed.
class PostgresStore::Link {
 public:
  // The target goes in as dbname; connect() passes expand_dbname = 1, so libpq expands it as a URI
  // or connection string.
  Link(const std::string& target, const std::string& password) {
    keywords_ = {"dbname", "fallback_application_name"};
    values_ = {target, "kova-keyserver"};
    if (!password.empty()) {
      keywords_.emplace_back("password");
      values_.push_back(password);
    }
    // A time limit on connecting, unless the target sets its own.
    if (target.find("connect_timeout") == std::string::npos) {
      keywords_.emplace_back("connect_timeout");
      values_.push_back(std::to_string(CONNECT_TIMEOUT.count()));
    }
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() {
    {
      const MutexLock lock(mutex_);
      // Set under the mutex so the thread's wait predicate cannot miss it.
      stopping_ = true;
    }
    wake_.notify_all();
    // Joined before the wipe because the thread reads values_ in connect().
    if (reconnector_.joinable()) reconnector_.join();
    for (std::string& value : values_) util::wipe(value);
  }

  // Connects on the calling thread (start-up) and starts the reconnecting
  // thread. Throws std::runtime_error with libpq's text.
  void open() {
    try {
      conn_ = connect();
    } catch (const StoreUnavailable& e) {
      // Start-up failures become std::runtime_error rather than StoreUnavailable.
      throw std::runtime_error(e.what());
    }
    // No thread exists if the first connect throws.
    reconnector_ = std::thread([this] { reconnectLoop(); });
  }

  // Where the connection goes, for messages: never the password.
  std::string describe() const {
    PGconn* conn = conn_.get();
    // Null after a lost link until current() adopts the new connection.
    if (conn == nullptr) return "PostgreSQL";
    const char* host = PQhost(conn);
    const char* port = PQport(conn);
    const char* db = PQdb(conn);
    return std::string("PostgreSQL ") + (host != nullptr ? host : "") + ":" +
           (port != nullptr ? port : "") + "/" + (db != nullptr ? db : "");
  }

  // Runs `sql` with `params` bound; a statement with parameters is
  // prepared once per connection (the server parses and plans it once).
  // Throws StoreUnavailable when the link fails, times out or is not back
  // yet; SqlError when the server refuses the statement.
  Result run(const char* sql, const std::vector<std::string>& params) {
    PGconn* conn = current();
    std::vector<const char*> values;
    std::vector<int> lengths;
    // All parameters are text (format 0), and libpq ignores the lengths of text parameters.
    std::vector<int> formats(params.size(), 0);
    for (const std::string& param : params) {
      values.push_back(param.c_str());
      lengths.push_back(static_cast<int>(param.size()));
    }
    const int count = static_cast<int>(params.size());
    if (params.empty()) {
      if (PQsendQueryParams(conn, sql, 0, nullptr, nullptr, nullptr, nullptr, 0) != 1) linkFailed();
      return finish(conn);
    }
    // Keyed by pointer, so each statement constant gets one name ("kova_0", "kova_1", …) for the
    // life of the Link; only prepared_ is cleared on reconnection.
    const std::string& name =
        names_.try_emplace(sql, "kova_" + std::to_string(names_.size())).first->second;
    if (prepared_.count(sql) == 0) {
      if (PQsendPrepare(conn, name.c_str(), sql, count, nullptr) != 1) linkFailed();
      // If the server refuses the prepare, SqlError leaves before the insert, and the next call
      // prepares again.
      finish(conn);
      prepared_.insert(sql);
    }
    if (PQsendQueryPrepared(conn, name.c_str(), count, values.data(), lengths.data(),
                            formats.data(), 0) != 1) {
      linkFailed();
    }
    return finish(conn);
  }

 private:
  // Waits (within the time limit) for the answer to what was sent on
  // `conn` and reads it; throws as run() does.
  Result finish(PGconn* conn) {
    // Past the server's statement_timeout, so the server normally cancels first; this catches a
    // silent link.
    const auto deadline = Clock::now() + STATEMENT_TIMEOUT + CLIENT_SLACK;
    while (PQisBusy(conn) == 1) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // The connection is dropped, as the late answer could still arrive on it.
      if (left.count() <= 0) linkFailed("no answer within the time limit");
      pollfd waiting{PQsocket(conn), POLLIN, 0};
      const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
      // EINTR goes round the loop with the time left recomputed.
      if (ready < 0 && errno != EINTR) linkFailed();
      if (ready > 0 && PQconsumeInput(conn) != 1) linkFailed();
    }
    // The first result that is not a success decides; the rest are drained.
    Result result;
    // Results are drained to null so the connection can take the next command; with [ok, error]
    // the error is kept.
    while (PGresult* next = PQgetResult(conn)) {
      Result owned(next);
      const ExecStatusType status = PQresultStatus(next);
      const bool failed = status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK;
      if (!result || (failed && (PQresultStatus(result.get()) == PGRES_COMMAND_OK ||
                                 PQresultStatus(result.get()) == PGRES_TUPLES_OK))) {
        result = std::move(owned);
      }
    }
    // A missing result or a broken connection is a lost link, not a refused statement.
    if (!result || PQstatus(conn) == CONNECTION_BAD) linkFailed();
    const ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
    const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
    const char* constraint = PQresultErrorField(result.get(), PG_DIAG_CONSTRAINT_NAME);
    const std::string text = trimmed(PQresultErrorMessage(result.get()));
    const std::string state_text = state != nullptr ? state : "";
    // Unavailable states, including a statement stopped by the time limit, drop the connection as
    // well.
    if (meansUnavailable(state_text)) linkFailed(text);
    throw SqlError("PostgreSQL: " + text, state_text, constraint != nullptr ? constraint : "");
  }

  // The live connection, or one the reconnecting thread has made since;
  // StoreUnavailable when there is none yet.
  PGconn* current() {
    // No lock: only the I/O thread touches conn_.
    if (conn_) return conn_.get();
    UniqueLock lock(mutex_);
    if (fresh_) {
      conn_ = std::move(fresh_);
      // Statements prepared on the old session must be prepared again.
      prepared_.clear();
      std::cerr << "kova-keyserver: reconnected to " << describe() << std::endl;
      return conn_.get();
    }
    // Notifying does not shorten a RETRY_PAUSE, whose predicate checks only stopping_.
    wanted_ = true;
    const std::string reason = last_error_;
    lock.unlock();
    wake_.notify_all();
    throw StoreUnavailable("PostgreSQL is unreachable" +
                           (reason.empty() ? std::string() : ": " + reason));
  }

  // Drops the connection and has the thread make a new one.
  [[noreturn]] void linkFailed(const std::string& reason = std::string()) {
    const std::string text =
        !reason.empty() ? reason : trimmed(conn_ ? PQerrorMessage(conn_.get()) : "");
    conn_.reset();
    prepared_.clear();
    {
      const MutexLock lock(mutex_);
      wanted_ = true;
      last_error_ = text;
    }
    wake_.notify_all();
    throw StoreUnavailable("lost PostgreSQL: " + text);
  }

  // A new connection with its session settings. Throws StoreUnavailable.
  Conn connect() const {
    std::vector<const char*> keywords;
    std::vector<const char*> values;
    for (std::size_t i = 0; i < keywords_.size(); ++i) {
      keywords.push_back(keywords_[i].c_str());
      values.push_back(values_[i].c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    // Blocks until connected or failed, bounded by connect_timeout.
    Conn conn(PQconnectdbParams(keywords.data(), values.data(), 1));
    if (!conn) throw StoreUnavailable("cannot connect to PostgreSQL: out of memory");
    if (PQstatus(conn.get()) != CONNECTION_OK)
      throw StoreUnavailable("cannot connect to PostgreSQL: " + trimmed(PQerrorMessage(conn.get())));
    // The server ends a statement that runs too long, and a wait for a
    // lock; its notices ("already exists, skipping") are no news.
    const std::string limits = "SET client_min_messages = warning; SET statement_timeout = " +
                               std::to_string(STATEMENT_TIMEOUT.count()) +
                               "; SET lock_timeout = " + std::to_string(STATEMENT_TIMEOUT.count());
    // PQexec runs all three SET statements and returns the last result.
    const Result set(PQexec(conn.get(), limits.c_str()));
    if (!set || PQresultStatus(set.get()) != PGRES_COMMAND_OK)
      throw StoreUnavailable("cannot set up the PostgreSQL session: " +
                             trimmed(PQerrorMessage(conn.get())));
    return conn;
  }

  void reconnectLoop() {
    UniqueLock lock(mutex_);
    for (;;) {
      // Sleeps until shutdown, or until a connection is wanted and fresh_ is empty.
      wake_.wait(lock,
                 [this]() KOVA_REQUIRES(mutex_) { return stopping_ || (wanted_ && !fresh_); });
      if (stopping_) return;
      // Unlocked while connecting, so current() and the destructor are not blocked meanwhile.
      lock.unlock();
      Conn conn;
      std::string error;
      try {
        conn = connect();
      } catch (const std::exception& e) {
        error = e.what();
      }
      lock.lock();
      if (conn) {
        fresh_ = std::move(conn);
        wanted_ = false;
        last_error_.clear();
      } else {
        last_error_ = error;
        // wanted_ stays true, so the loop retries after the pause until it succeeds or stops.
        wake_.wait_for(lock, RETRY_PAUSE, [this]() KOVA_REQUIRES(mutex_) { return stopping_; });
      }
    }
  }

  std::vector<std::string> keywords_;
  std::vector<std::string> values_;  // may hold the password: wiped when dropped
  Conn conn_;                        // I/O thread only
  // Statement names, and those prepared on conn_. I/O thread only.
  std::map<const char*, std::string> names_;
  std::set<const char*> prepared_;

  Mutex mutex_;
  std::condition_variable wake_;
  Conn fresh_ KOVA_GUARDED_BY(mutex_);  // made by the thread, taken by current()
  bool wanted_ KOVA_GUARDED_BY(mutex_) = false;
  bool stopping_ KOVA_GUARDED_BY(mutex_) = false;
  std::string last_error_ KOVA_GUARDED_BY(mutex_);
  std::thread reconnector_;
};

PostgresStore::PostgresStore(const std::string& target, const std::string& password) {
  checkPostgresTarget(target);
  link_ = std::make_unique<Link>(target, password);
  // describe() needs the live connection, so it runs right after open().
  link_->open();
  description_ = link_->describe();
  try {
    link_->run("BEGIN", {});
    // The advisory lock is transaction-scoped; COMMIT releases it.
    link_->run(SCHEMA_LOCK, {});
    link_->run(USERS_TABLE, {});
    link_->run(METADATA_TABLE, {});
    link_->run(LOG_ENTRIES_TABLE, {});
    link_->run(LOG_UID_INDEX, {});
    link_->run(LOG_NODES_TABLE, {});
    link_->run("COMMIT", {});
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot set up the tables in " + description_ + ": " + e.what());
  }
}

PostgresStore::~PostgresStore() = default;

Conflict PostgresStore::conflict(const std::string& uid, const std::string& common_name,
                                 const std::string& key) {
  const Result result = link_->run(FIND_CONFLICT, {uid, common_name, key});
  // The query always returns one row holding 0 to 3; atoi maps the text to the switch.
  switch (std::atoi(PQgetvalue(result.get(), 0, 0))) {
    case 1:
      return Conflict::UID;
    case 2:
      return Conflict::NAME;
    case 3:
      return Conflict::KEY;
    default:
      return Conflict::NONE;
  }
}

Conflict PostgresStore::insert(const NewUser& user) {
  try {
    // The log entry is built before the transaction begins.
    const LogEntry entry =
        logEntryFor(LogEntry::REGISTER, user.uid, user.record.certificate_pem, user.record.key);
    logTransaction([&] {
      link_->run(INSERT_USER, {user.uid, user.common_name, user.record.certificate_pem,
                               user.record.key, user.record.key_signature, user.revocation_hash});
      append(entry);
      return true;
    });
    return Conflict::NONE;
  } catch (const SqlError& e) {
    // INSERT_USER's unique violation reaches here after logTransaction() has rolled back. A
    // duplicate cn reports keyserver_users_cn and gives NAME; violations on other constraints,
    // such as a log index, are rethrown.
    if (e.state() != UNIQUE_VIOLATION) throw;
    if (e.constraint() == UID_CONSTRAINT) return Conflict::UID;
    if (e.constraint() == NAME_CONSTRAINT) return Conflict::NAME;
    if (e.constraint() == KEY_CONSTRAINT) return Conflict::KEY;
    throw;
  }
}

std::optional<UserRecord> PostgresStore::find(const std::string& uid) {
  const Result result = link_->run(FIND_USER, {uid});
  if (PQntuples(result.get()) == 0) return std::nullopt;
  // Columns in FIND_USER's order: crt, eck, ecks.
  return UserRecord{PQgetvalue(result.get(), 0, 0), PQgetvalue(result.get(), 0, 1),
                    PQgetvalue(result.get(), 0, 2)};
}

std::optional<std::string> PostgresStore::revocationHash(const std::string& uid) {
  const Result result = link_->run(FIND_REVOCATION_HASH, {uid});
  if (PQntuples(result.get()) == 0) return std::nullopt;
  return std::string(PQgetvalue(result.get(), 0, 0));
}

bool PostgresStore::remove(const std::string& uid, const std::string& revocation_hash) {
  return logTransaction([&] {
    const Result removed = link_->run(DELETE_LOGGED_USER, {uid, revocation_hash});
    // No row matched both the uid and the hash, so the work returns false and logTransaction()
    // rolls back without appending.
    if (PQntuples(removed.get()) != 1) return false;
    append(logEntryFor(LogEntry::REVOKE, uid, PQgetvalue(removed.get(), 0, 0),
                       PQgetvalue(removed.get(), 0, 1)));
    return true;
  });
}

bool PostgresStore::logTransaction(const std::function<bool()>& work) {
  // BEGIN is outside the try: if it fails, there is no transaction to roll back.
  link_->run("BEGIN", {});
  bool commit = false;
  try {
    // Taken before the work, so the whole change and its log entries are serialised with every
    // other append.
    link_->run(LOG_LOCK, {});
    commit = work();
    link_->run(commit ? "COMMIT" : "ROLLBACK", {});
  } catch (...) {
    try {
      link_->run("ROLLBACK", {});
    } catch (const std::exception&) {
      // A lost link has rolled the transaction back already.
    }
    // Rethrowing inside a new try lets SqlError be inspected; any other exception passes on
    // unchanged.
    try {
      throw;
    } catch (const SqlError& e) {
      // Other nodes held the log's lock past the time limit: nothing was
      // written, and the client may try again.
      if (e.state() == LOCK_NOT_AVAILABLE) throw StoreUnavailable(e.what());
      throw;
    }
  }
  return commit;
}

namespace {

// Builds a PostgreSQL array literal: {"1","2"} gives "{1,2}", and an empty list gives "{}".
std::string toArray(const std::vector<std::string>& items) {
  std::string text = "{";
  for (const std::string& item : items) {
    if (text.size() > 1) text += ",";
    text += item;
  }
  return text + "}";
}

// strtoull gives 0 for text that does not start with digits.
std::uint64_t toIndex(const char* text) { return std::strtoull(text, nullptr, 10); }

}  // namespace

void PostgresStore::append(const LogEntry& entry) {
  // Must run inside logTransaction(): under LOG_LOCK no other node can take the same index between
  // this read and the insert.
  const std::uint64_t index = logSize();
  // nodesForAppend() receives this store, through which it can read existing nodes.
  const auto nodes = nodesForAppend(index, entry, *this);
  link_->run(INSERT_ENTRY, {std::to_string(index), entry.event, entry.uid,
                            util::base64::encode(entry.certificate_sha256), entry.key,
                            std::to_string(entry.time)});
  std::vector<std::string> levels, indices, hashes;
  for (const auto& [id, hash] : nodes) {
    levels.push_back(std::to_string(id.level));
    indices.push_back(std::to_string(id.index));
    hashes.push_back(util::base64::encode(hash));
  }
  // All of the entry's nodes go in one statement as three parallel arrays.
  link_->run(INSERT_NODES, {toArray(levels), toArray(indices), toArray(hashes)});
}

std::vector<cryptobox::merkle::Hash> PostgresStore::nodes(
    const std::vector<cryptobox::merkle::NodeId>& ids) {
  std::vector<std::string> levels, indices;
  for (const auto& id : ids) {
    levels.push_back(std::to_string(id.level));
    indices.push_back(std::to_string(id.index));
  }
  // One query for all ids; the rows are then keyed by (level, index).
  const Result result = link_->run(READ_NODES, {toArray(levels), toArray(indices)});
  std::map<std::pair<unsigned, std::uint64_t>, std::string> found;
  for (int row = 0; row < PQntuples(result.get()); ++row) {
    found[{static_cast<unsigned>(toIndex(PQgetvalue(result.get(), row, 0))),
           toIndex(PQgetvalue(result.get(), row, 1))}] = PQgetvalue(result.get(), row, 2);
  }
  std::vector<cryptobox::merkle::Hash> hashes;
  for (const auto& id : ids) {
    const auto at = found.find({id.level, id.index});
    // Any id without a row throws; the hashes come back in the order of `ids`, and a repeated id
    // is served twice.
    if (at == found.end()) throw std::runtime_error("log node missing in " + description_);
    hashes.push_back(util::base64::decode(at->second));
  }
  return hashes;
}

std::uint64_t PostgresStore::logSize() {
  const Result result = link_->run(LOG_SIZE, {});
  return toIndex(PQgetvalue(result.get(), 0, 0));
}

std::optional<std::uint64_t> PostgresStore::logIndex(const std::string& uid) {
  const Result result = link_->run(FIND_LOG_INDEX, {uid});
  if (PQntuples(result.get()) == 0) return std::nullopt;
  return toIndex(PQgetvalue(result.get(), 0, 0));
}

std::vector<IndexedLogEntry> PostgresStore::logEntries(std::uint64_t start, std::uint64_t end) {
  const Result result = link_->run(READ_ENTRIES, {std::to_string(start), std::to_string(end)});
  std::vector<IndexedLogEntry> entries;
  for (int row = 0; row < PQntuples(result.get()); ++row) {
    auto value = [&](int column) { return std::string(PQgetvalue(result.get(), row, column)); };
    // time is parsed as signed, matching the BIGINT column.
    entries.push_back({toIndex(value(0).c_str()),
                       LogEntry{value(1), value(2), util::base64::decode(value(3)), value(4),
                                std::strtoll(value(5).c_str(), nullptr, 10)}});
  }
  return entries;
}

std::uint64_t PostgresStore::appendToLog(const std::vector<LogEntry>& entries) {
  std::uint64_t first = 0;
  logTransaction([&] {
    // Read under the log lock, so the batch takes indices first, first + 1, and so on. An empty
    // batch appends nothing and returns the current size.
    first = logSize();
    for (const LogEntry& entry : entries) append(entry);
    return true;
  });
  return first;
}

std::size_t PostgresStore::logUnloggedUsers() {
  std::size_t count = 0;
  logTransaction([&] {
    const Result users = link_->run(UNLOGGED_USERS, {});
    for (int row = 0; row < PQntuples(users.get()); ++row) {
      // Each user gets a register entry; since the query excludes logged users, running this again
      // appends nothing for them.
      append(logEntryFor(LogEntry::REGISTER, PQgetvalue(users.get(), row, 0),
                         PQgetvalue(users.get(), row, 1), PQgetvalue(users.get(), row, 2)));
    }
    // Counted after the appends, so a throw leaves count at 0.
    count = static_cast<std::size_t>(PQntuples(users.get()));
    return true;
  });
  return count;
}

std::string PostgresStore::recordOnce(const char* name, const std::string& value) {
  try {
    // Each statement commits on its own; a node racing for the same name either stores its value
    // or finds the other one.
    link_->run(RECORD_AUTHORITY, {name, value});
    const Result result = link_->run(FIND_AUTHORITY, {name});
    // Returns the first value ever recorded, which may be another node's, or an empty string if no
    // row is found.
    return PQntuples(result.get()) == 1 ? PQgetvalue(result.get(), 0, 0) : std::string();
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot read the " + std::string(name) + " of " + description_ +
                             ": " + e.what());
  }
}

void PostgresStore::bindAuthority(const std::string& fingerprint) {
  const std::string recorded = recordOnce(AUTHORITY_KEY, fingerprint);
  if (recorded == fingerprint) return;
  throw std::runtime_error(
      "the users in " + description_ + " were registered under another certificate authority "
      "(SHA-256 " + recorded + "), not this data directory's (SHA-256 " + fingerprint +
      "). Every key server on one database needs the same ca.pem, ca.key and server.secret: "
      "copy them from a node of that database (docs/deployment.md), or use another database");
}

void PostgresStore::bindLog(const std::string& origin, const std::string& public_key_pem) {
  // The origin is recorded and checked first; on a mismatch the key is never recorded.
  const std::string recorded_origin = recordOnce(LOG_ORIGIN_KEY, origin);
  if (recorded_origin != origin) {
    throw std::runtime_error("the transparency log in " + description_ + " has the origin \"" +
                             recorded_origin + "\", not \"" + origin +
                             "\": every key server on one database needs the same --log-origin");
  }
  if (recordOnce(LOG_KEY_KEY, public_key_pem) != public_key_pem) {
    throw std::runtime_error(
        "the transparency log in " + description_ + " is signed with another log key: every key "
        "server on one database needs the same log key (log.key, sealed with server.secret): "
        "copy both from a node of that database (docs/deployment.md)");
  }
}

PostgresStore::Imported PostgresStore::import(const std::vector<NewUser>& users) {
  Imported imported;
  // A single transaction for the whole list: any throw rolls back every row copied so far.
  link_->run("BEGIN", {});
  try {
    for (const NewUser& user : users) {
      const Result added =
          link_->run(IMPORT_USER, {user.uid, user.common_name, user.record.certificate_pem,
                                   user.record.key, user.record.key_signature,
                                   user.revocation_hash});
      // PQcmdTuples gives "1" for an inserted row and "0" for one skipped by ON CONFLICT.
      if (std::strcmp(PQcmdTuples(added.get()), "1") == 0) {
        ++imported.copied;
        continue;
      }
      // Reads inside the same transaction, so rows inserted earlier in this import are seen; a
      // user listed twice counts once as copied and once as already present.
      const auto present = find(user.uid);
      if (!present || present->certificate_pem != user.record.certificate_pem ||
          present->key != user.record.key) {
        // Raised when the uid is absent (the clash was on cn or eck) or its certificate or key
        // differ.
        throw std::runtime_error("the UID " + user.uid + ", its name or its EC key is already "
                                 "registered differently in " + description_ +
                                 "; nothing was copied");
      }
      ++imported.already_present;
    }
    link_->run("COMMIT", {});
  } catch (...) {
    try {
      link_->run("ROLLBACK", {});
    } catch (const std::exception&) {
      // A lost link has rolled the transaction back already.
    }
    throw;
  }
  return imported;
}

}  // namespace orvex::keyserver
