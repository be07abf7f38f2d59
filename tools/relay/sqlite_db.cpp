/*
 * Wraps one SQLite connection, its prepared statements, its transactions and a background
 * checkpoint thread, reporting every SQLite failure as a StoreError. Database opens the file in
 * write-ahead-log mode without SQLite's own mutex. Statement is prepared once against a Database
 * and borrows its handle for error messages. Transaction brackets writes with BEGIN IMMEDIATE and,
 * after each commit, lets the connection empty the log. Checkpointer turns off the writer's
 * automatic checkpoints and runs passive ones on its own connection; when the log grows too long
 * it sets the writer's atomic flag, which the writer clears in restartLogIfRequested.
 */
#include "sqlite_db.h"

#include "relay_log.h"

namespace orvex::relay {

Database::Database(const std::string& path) {
  sqlite3* raw = nullptr;
  const int code =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // The handle is taken over before the code is checked: sqlite3_open_v2 can return a handle even
  // when it fails, and that handle must still be closed by SqliteCloser and can give the error
  // message.
  db_.reset(raw);
  if (code != SQLITE_OK) {
    throw StoreError("cannot open " + path + ": " +
                     (raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(code)));
  }
  // For up to 5000 ms, a call that meets a locked database retries before it fails as busy.
  check(sqlite3_busy_timeout(raw, 5000), "busy timeout");
  // WAL keeps readers and the writer apart and makes each commit one append;
  // NORMAL synchronisation is durable across a process crash, which is what a
  // relay restart needs.
  execute("PRAGMA journal_mode=WAL");
  execute("PRAGMA synchronous=NORMAL");
  // Foreign keys are a per-connection setting in SQLite and are off by default, so every Database
  // turns them on, the checkpointer's own connection included.
  execute("PRAGMA foreign_keys=ON");
}

void Database::execute(const char* sql) {
  char* message = nullptr;
  // sqlite3_exec runs each statement in sql in turn; message is allocated by SQLite and must be
  // released with sqlite3_free, which accepts null.
  const int code = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message);
  if (code != SQLITE_OK) {
    std::string text = message != nullptr ? message : sqlite3_errstr(code);
    sqlite3_free(message);
    throw StoreError(std::string("SQL failed (") + sql + "): " + text);
  }
}

int Database::changes() const { return sqlite3_changes(db_.get()); }

void Database::restartLogIfRequested() {
  // exchange clears the flag as it reads it, so one request leads to one truncation; a request set
  // while the checkpoint runs stays set for the next commit.
  if (!logRestart_.exchange(false)) return;
  // Waits (busy timeout) for a checkpoint of the other connection to end;
  // this connection has no reader between transactions.
  const int code =
      sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (code != SQLITE_OK) {
    logLine(Severity::kError,
            std::string("emptying the write-ahead log failed: ") + sqlite3_errmsg(db_.get()));
  }
}

void Database::check(int code, const char* what) const {
  // SQLITE_ROW and SQLITE_DONE count as success so that step and prepare results can both pass
  // through here.
  if (code != SQLITE_OK && code != SQLITE_ROW && code != SQLITE_DONE) {
    throw StoreError(std::string(what) + ": " + sqlite3_errmsg(db_.get()));
  }
}

Statement::Statement(Database& db, const char* sql) : db_(db) {
  sqlite3_stmt* raw = nullptr;
  const int code =
      sqlite3_prepare_v3(db.handle(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  statement_.reset(raw);
  // On failure statement_ holds null, and check throws with the SQL text as the context.
  db_.check(code, sql);
}

Statement& Statement::bind(int index, const std::string& text) {
  db_.check(sqlite3_bind_text(statement_.get(), index, text.data(), static_cast<int>(text.size()),
                              SQLITE_TRANSIENT),
            "bind text");
  return *this;
}

Statement& Statement::bind(int index, std::int64_t number) {
  db_.check(sqlite3_bind_int64(statement_.get(), index, number), "bind integer");
  return *this;
}

bool Statement::step() {
  const int code = sqlite3_step(statement_.get());
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  const std::string message = sqlite3_errmsg(db_.handle());
  throw StoreError(std::string("SQL step failed (") + sqlite3_sql(statement_.get()) +
                   "): " + message);
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  // Rewinding releases whatever the statement was reading and starts the next step at the first
  // row; clearing sets every parameter back to NULL so no value leaks into the next use.
  sqlite3_reset(statement_.get());
  sqlite3_clear_bindings(statement_.get());
}

std::int64_t Statement::columnInt(int index) const {
  return sqlite3_column_int64(statement_.get(), index);
}

std::string Statement::columnText(int index) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_.get(), index));
  const int size = sqlite3_column_bytes(statement_.get(), index);
  // A NULL column gives a null pointer and becomes an empty string; the byte count is taken after
  // the text call so it matches that text form.
  return text == nullptr ? std::string() : std::string(text, static_cast<std::size_t>(size));
}

Checkpointer::Checkpointer(Database& writer, std::string path, std::chrono::milliseconds interval,
                           int restartFrames)
    : writer_(writer), path_(std::move(path)), interval_(interval), restartFrames_(restartFrames) {
  // A threshold of 0 disables the writer's automatic checkpoints; from now on only this thread and
  // the writer's requested truncations copy the log.
  writer_.execute("PRAGMA wal_autocheckpoint=0");
  // The thread starts last, once every member it reads has been set.
  thread_ = std::thread([this] { run(); });
}

Checkpointer::~Checkpointer() {
  {
    MutexLock lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  try {
    // 1000 pages is SQLite's default automatic checkpoint threshold.
    writer_.execute("PRAGMA wal_autocheckpoint=1000");
  } catch (const std::exception& e) {
    logLine(Severity::kError, std::string("restoring automatic checkpoints failed: ") + e.what());
  }
}

void Checkpointer::run() {
  // Nothing may leave this thread: a failed checkpoint is logged and tried
  // again later; the log only grows meanwhile.
  std::unique_ptr<Database> db;
  UniqueLock lock(mutex_);
  // wait_for returns false after each interval without a stop, giving one checkpoint per interval,
  // and true once stop_ is set. The mutex is released around the checkpoint so the destructor can
  // set stop_ meanwhile.
  while (!wake_.wait_for(lock, interval_, [this]() KOVA_REQUIRES(mutex_) { return stop_; })) {
    lock.unlock();
    try {
      // Opened on this thread, and again on the next pass if opening throws.
      if (!db) db = std::make_unique<Database>(path_);
      int logFrames = 0;
      int copiedFrames = 0;
      const int code = sqlite3_wal_checkpoint_v2(db->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                                 &logFrames, &copiedFrames);
      // SQLITE_BUSY means a lock got in the way; it is passed over quietly and the next interval
      // tries again.
      if (code != SQLITE_OK && code != SQLITE_BUSY) db->check(code, "checkpoint");
      // logFrames is the size of the log in frames; with the default 16384 and 4 KiB pages, a log
      // of about 64 MiB asks the writer to truncate.
      if (code == SQLITE_OK && logFrames >= restartFrames_) writer_.requestLogRestart();
    } catch (const std::exception& e) {
      logLine(Severity::kError, std::string("checkpoint failed: ") + e.what());
    }
    lock.lock();
  }
}

// IMMEDIATE takes the write lock at once, so a conflicting writer makes the transaction fail here,
// after the busy timeout, rather than partway through.
Transaction::Transaction(Database& db) : db_(db) { db_.execute("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  // done_ is only set once COMMIT has succeeded, so a failed commit is still rolled back here.
  if (done_) return;
  try {
    db_.execute("ROLLBACK");
  } catch (const std::exception& e) {
    logLine(Severity::kError, std::string("rollback failed: ") + e.what());
  }
}

void Transaction::commit() {
  db_.execute("COMMIT");
  done_ = true;
  // Called after done_ is set and outside the transaction, the one point where this connection
  // holds no read of the log.
  db_.restartLogIfRequested();
}

}  // namespace orvex::relay
