#pragma once

#include <libpq-fe.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvex/thread_annotations.h"
#include "postgres_store.h"

namespace orvex::keyserver {
namespace postgres {

struct ConnFree {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
using Conn = std::unique_ptr<PGconn, ConnFree>;
struct ResultFree {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

// An SQL statement the server refused (not a failed link).
class SqlError : public std::runtime_error {
 public:
  SqlError(const std::string& text, std::string state, std::string constraint)
      : std::runtime_error(text), state_(std::move(state)), constraint_(std::move(constraint)) {}
  const std::string& state() const { return state_; }
  const std::string& constraint() const { return constraint_; }

 private:
  std::string state_;
  std::string constraint_;
};

// libpq's text without its trailing line break.
std::string trimmed(const char* text);

}  // namespace postgres

// One connection to the database, used from the I/O thread, and a thread
// that makes a new one in the background once it has failed.
class PostgresStore::Link {
 public:
  Link(const std::string& target, const std::string& password);
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link();  // stops (joins) the reconnecting thread

  // Connects on the calling thread (start-up) and starts the reconnecting
  // thread. Throws std::runtime_error with libpq's text.
  void open();

  // Where the connection goes, for messages: never the password.
  std::string describe() const;

  // Runs `sql` with `params` bound; a statement with parameters is
  // prepared once per connection (the server parses and plans it once).
  // Throws StoreUnavailable when the link fails, times out or is not back
  // yet; postgres::SqlError when the server refuses the statement.
  postgres::Result run(const char* sql, const std::vector<std::string>& params);

 private:
  // Waits (within the time limit) for the answer to what was sent on
  // `conn` and reads it; throws as run() does.
  postgres::Result finish(PGconn* conn);
  // The live connection, or one the reconnecting thread has made since;
  // StoreUnavailable when there is none yet.
  PGconn* current();
  // Drops the connection and has the thread make a new one.
  [[noreturn]] void linkFailed(const std::string& reason = std::string());
  // A new connection with its session settings. Throws StoreUnavailable.
  postgres::Conn connect() const;
  void reconnectLoop();

  std::vector<std::string> keywords_;
  std::vector<std::string> values_;  // may hold the password: wiped when dropped
  postgres::Conn conn_;              // I/O thread only
  // Statement names, and those prepared on conn_. I/O thread only.
  std::map<const char*, std::string> names_;
  std::set<const char*> prepared_;

  Mutex mutex_;
  std::condition_variable wake_;
  postgres::Conn fresh_ KOVA_GUARDED_BY(mutex_);  // made by the thread, taken by current()
  bool wanted_ KOVA_GUARDED_BY(mutex_) = false;
  bool stopping_ KOVA_GUARDED_BY(mutex_) = false;
  std::string lastError_ KOVA_GUARDED_BY(mutex_);
  std::thread reconnector_;
};

}  // namespace orvex::keyserver
