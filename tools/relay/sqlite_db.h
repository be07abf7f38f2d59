#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "orvex/thread_annotations.h"
#include "store_error.h"

namespace orvex::relay {

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

class Database;

// A prepared statement, prepared once and reused. Values only ever enter SQL
// through bind(), never through the statement text. Each use runs inside a
// Scope, which rewinds the statement and clears its bindings on both ends so
// that no half-read statement keeps a read transaction open.
class Statement {
 public:
  class Scope {
   public:
    explicit Scope(Statement& statement) : statement_(statement) { statement_.reset(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() { statement_.reset(); }

   private:
    Statement& statement_;
  };

  Statement(Database& db, const char* sql);

  Statement& bind(int index, const std::string& text);
  Statement& bind(int index, std::int64_t number);
  // Runs one step; true while a row is available.
  bool step();
  // Runs to completion, ignoring rows.
  void run();

  std::int64_t columnInt(int index) const;
  std::string columnText(int index) const;

 private:
  void reset();

  Database& db_;
  std::unique_ptr<sqlite3_stmt, StatementFinalizer> statement_;
};

// One SQLite database file in write-ahead-log mode, used from one thread
// only: the connection is opened without SQLite's own locking.
class Database {
 public:
  // Opens (creating when missing) the file; throws StoreError.
  explicit Database(const std::string& path);

  // Runs SQL without parameters (schema, pragmas, transaction control).
  void execute(const char* sql);
  // Rows changed by the last statement.
  int changes() const;
  // Throws StoreError with SQLite's message when `code` is not a success.
  void check(int code, const char* what) const;
  sqlite3* handle() const { return db_.get(); }

  // Asks for the write-ahead log to be emptied at the end of the next
  // transaction (see Checkpointer). The one call of any thread.
  void requestLogRestart() { logRestart_ = true; }
  // When asked for: copies what is left of the log into the database and
  // empties it, on this connection, between transactions. Never throws; a
  // failure is logged and the next request tries again.
  void restartLogIfRequested();

 private:
  std::unique_ptr<sqlite3, SqliteCloser> db_;
  std::atomic<bool> logRestart_{false};
};

// Copies the write-ahead log into the database file on a thread of its own,
// through a connection of its own, so that the syncs of a checkpoint never
// hold up the writer's event loop. The writer's own automatic checkpoints
// are turned off while it runs. Passive checkpoints never block the writer,
// but under writes that never pause they never catch up with the end of the
// log either, and SQLite starts the log afresh only once all of it has been
// copied: the log (and its index, which the process maps) would grow without
// end. So once the log holds `restartFrames` pages, the writer is asked to
// empty it after its next commit (Database::restartLogIfRequested): the
// writer copies what the passive checkpoints left, about one interval's
// worth, and truncates the log. Done by the writer itself, between its
// transactions, because a checkpoint that must take the write lock from a
// writer that never pauses would wait for it in vain.
class Checkpointer {
 public:
  static constexpr std::chrono::milliseconds DEFAULT_INTERVAL{500};
  static constexpr int DEFAULT_RESTART_FRAMES = 16384;  // 64 MiB of 4 KiB pages

  Checkpointer(Database& writer, std::string path,
               std::chrono::milliseconds interval = DEFAULT_INTERVAL,
               int restartFrames = DEFAULT_RESTART_FRAMES);
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;
  // Stops and joins the thread; the writer checkpoints by itself again.
  ~Checkpointer();

 private:
  void run();

  Database& writer_;
  const std::string path_;
  const std::chrono::milliseconds interval_;
  const int restartFrames_;
  Mutex mutex_;
  std::condition_variable wake_;
  bool stop_ KOVA_GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

// BEGIN IMMEDIATE ... COMMIT; rolls back when left without commit().
class Transaction {
 public:
  explicit Transaction(Database& db);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void commit();

 private:
  Database& db_;
  bool done_ = false;
};

}  // namespace orvex::relay
