/*
 * Implements PostgresStore::Link: one libpq connection driven from the I/O thread, plus a
 * background thread that reconnects after a failure. run() takes the connection from current() and
 * prepares each parameterised statement once per connection. It then sends the statement and lets
 * finish() poll the socket until a deadline, sorting the answer into a result, an SqlError or a
 * link failure. linkFailed() drops the connection and sets wanted_ under mutex_, so
 * reconnectLoop() builds a new one with connect(); current() adopts it from fresh_ on a later
 * call. open() makes the first connection and starts the thread, and the destructor stops and
 * joins it.
 */
#include "postgres_link.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <utility>

#include "core/secret.h"

namespace orvex::keyserver {
namespace postgres {

// A null text gives an empty string; trailing newlines and spaces go, so "timeout expired\n"
// becomes "timeout expired".
std::string trimmed(const char* text) {
  std::string out = text != nullptr ? text : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace postgres

namespace {

using namespace postgres;
using Clock = std::chrono::steady_clock;

// States that say the link or the server is away rather than the statement
// wrong: connection exceptions (08), shutdown or start-up (57P0x), a
// statement stopped by the time limit (57014), too many connections (53300).
bool meansUnavailable(const std::string& state) {
  // rfind(x, 0) == 0 is a prefix test: "08006" and "57P01" match, while "23505" does not.
  return state.rfind("08", 0) == 0 || state.rfind("57P0", 0) == 0 || state == "57014" ||
         state == "53300";
}

}  // namespace

PostgresStore::Link::Link(const std::string& target, const std::string& password) {
  // The whole target goes in as the dbname value; connect() passes expand_dbname = 1, so libpq
  // reads it as a URI or connection string and applies its keywords.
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

PostgresStore::Link::~Link() {
  {
    const MutexLock lock(mutex_);
    // stopping_ is set under the mutex so the thread's wait predicate cannot miss it between its
    // check and its sleep.
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined before the wipe because the thread reads values_ inside connect().
  if (reconnector_.joinable()) reconnector_.join();
  for (std::string& value : values_) util::wipe(value);
}

void PostgresStore::Link::open() {
  try {
    conn_ = connect();
  } catch (const StoreUnavailable& e) {
    // At start-up the failure becomes a plain std::runtime_error rather than StoreUnavailable.
    throw std::runtime_error(e.what());
  }
  // The thread is started only after the first connection succeeds; if connect() throws, no thread
  // exists for the destructor to join.
  reconnector_ = std::thread([this] { reconnectLoop(); });
}

std::string PostgresStore::Link::describe() const {
  PGconn* conn = conn_.get();
  // After linkFailed() conn_ is null, so only "PostgreSQL" is returned until current() adopts a
  // new connection.
  if (conn == nullptr) return "PostgreSQL";
  const char* host = PQhost(conn);
  const char* port = PQport(conn);
  const char* db = PQdb(conn);
  return std::string("PostgreSQL ") + (host != nullptr ? host : "") + ":" +
         (port != nullptr ? port : "") + "/" + (db != nullptr ? db : "");
}

Result PostgresStore::Link::run(const char* sql, const std::vector<std::string>& params) {
  PGconn* conn = current();
  std::vector<const char*> values;
  std::vector<int> lengths;
  // Every parameter is sent as text (format 0); for text parameters libpq ignores the lengths and
  // reads the strings up to their terminator.
  std::vector<int> formats(params.size(), 0);
  for (const std::string& param : params) {
    values.push_back(param.c_str());
    lengths.push_back(static_cast<int>(param.size()));
  }
  const int count = static_cast<int>(params.size());
  // Statements without parameters (BEGIN, COMMIT, schema statements) are sent unprepared.
  if (params.empty()) {
    if (PQsendQueryParams(conn, sql, 0, nullptr, nullptr, nullptr, nullptr, 0) != 1) linkFailed();
    return finish(conn);
  }
  // Names are keyed by the pointer, not the text: the first statement seen gets "kova_0", the next
  // "kova_1". The names survive reconnection; only prepared_ is cleared.
  const std::string& name =
      names_.try_emplace(sql, "kova_" + std::to_string(names_.size())).first->second;
  if (prepared_.count(sql) == 0) {
    if (PQsendPrepare(conn, name.c_str(), sql, count, nullptr) != 1) linkFailed();
    // The prepare's answer is read and discarded. If the server refuses it, SqlError leaves before
    // the insert below, so the next call prepares again.
    finish(conn);
    prepared_.insert(sql);
  }
  if (PQsendQueryPrepared(conn, name.c_str(), count, values.data(), lengths.data(),
                          formats.data(), 0) != 1) {
    linkFailed();
  }
  return finish(conn);
}

Result PostgresStore::Link::finish(PGconn* conn) {
  // The client deadline lies beyond the server's statement_timeout, so normally the server cancels
  // first (57014); this limit catches a link that has gone silent.
  const auto deadline = Clock::now() + STATEMENT_TIMEOUT + CLIENT_SLACK;
  while (PQisBusy(conn) == 1) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The connection is dropped on timeout, since the unanswered statement's reply could still
    // arrive on it later.
    if (left.count() <= 0) linkFailed("no answer within the time limit");
    pollfd waiting{PQsocket(conn), POLLIN, 0};
    // EINTR falls through to the loop, which recomputes the time left before polling again.
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) linkFailed();
    if (ready > 0 && PQconsumeInput(conn) != 1) linkFailed();
  }
  // The first result that is not a success decides; the rest are drained.
  Result result;
  // Results are read until null, which libpq needs before the connection accepts another command.
  // For example, with [ok, error] the error is kept, and with [error, error] the first one is
  // kept.
  while (PGresult* next = PQgetResult(conn)) {
    Result owned(next);
    const ExecStatusType status = PQresultStatus(next);
    const bool failed = status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK;
    if (!result || (failed && (PQresultStatus(result.get()) == PGRES_COMMAND_OK ||
                               PQresultStatus(result.get()) == PGRES_TUPLES_OK))) {
      result = std::move(owned);
    }
  }
  // No result at all, or a broken connection, counts as a lost link rather than a refused
  // statement.
  if (!result || PQstatus(conn) == CONNECTION_BAD) linkFailed();
  const ExecStatusType status = PQresultStatus(result.get());
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
  const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
  const char* constraint = PQresultErrorField(result.get(), PG_DIAG_CONSTRAINT_NAME);
  const std::string text = trimmed(PQresultErrorMessage(result.get()));
  const std::string stateText = state != nullptr ? state : "";
  // These states drop the connection too, including a statement stopped by the time limit.
  if (meansUnavailable(stateText)) linkFailed(text);
  throw SqlError("PostgreSQL: " + text, stateText, constraint != nullptr ? constraint : "");
}

PGconn* PostgresStore::Link::current() {
  // No lock here: only the I/O thread touches conn_.
  if (conn_) return conn_.get();
  UniqueLock lock(mutex_);
  if (fresh_) {
    conn_ = std::move(fresh_);
    // Prepared statements belonged to the old session, so each must be prepared again on this one.
    prepared_.clear();
    std::cerr << "kova-keyserver: reconnected to " << describe() << std::endl;
    return conn_.get();
  }
  // Waking the thread does not cut a RETRY_PAUSE short, because that wait's predicate looks only
  // at stopping_.
  wanted_ = true;
  const std::string reason = lastError_;
  lock.unlock();
  wake_.notify_all();
  throw StoreUnavailable("PostgreSQL is unreachable" +
                         (reason.empty() ? std::string() : ": " + reason));
}

void PostgresStore::Link::linkFailed(const std::string& reason) {
  // libpq's message is taken before reset(), which frees the connection and its error text.
  const std::string text =
      !reason.empty() ? reason : trimmed(conn_ ? PQerrorMessage(conn_.get()) : "");
  conn_.reset();
  prepared_.clear();
  {
    const MutexLock lock(mutex_);
    wanted_ = true;
    lastError_ = text;
  }
  wake_.notify_all();
  throw StoreUnavailable("lost PostgreSQL: " + text);
}

Conn PostgresStore::Link::connect() const {
  std::vector<const char*> keywords;
  std::vector<const char*> values;
  for (std::size_t i = 0; i < keywords_.size(); ++i) {
    keywords.push_back(keywords_[i].c_str());
    values.push_back(values_[i].c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  // Blocks until connected or failed; the connect_timeout added in the constructor bounds the wait
  // unless the target sets its own.
  Conn conn(PQconnectdbParams(keywords.data(), values.data(), 1));
  if (!conn) throw StoreUnavailable("cannot connect to PostgreSQL: out of memory");
  if (PQstatus(conn.get()) != CONNECTION_OK)
    throw StoreUnavailable("cannot connect to PostgreSQL: " + trimmed(PQerrorMessage(conn.get())));
  // The server ends a statement that runs too long, and a wait for a
  // lock; its notices ("already exists, skipping") are no news.
  const std::string limits = "SET client_min_messages = warning; SET statement_timeout = " +
                             std::to_string(STATEMENT_TIMEOUT.count()) +
                             "; SET lock_timeout = " + std::to_string(STATEMENT_TIMEOUT.count());
  // PQexec runs the three SET statements in one call and returns the last one's result.
  const Result set(PQexec(conn.get(), limits.c_str()));
  if (!set || PQresultStatus(set.get()) != PGRES_COMMAND_OK)
    throw StoreUnavailable("cannot set up the PostgreSQL session: " +
                           trimmed(PQerrorMessage(conn.get())));
  return conn;
}

void PostgresStore::Link::reconnectLoop() {
  UniqueLock lock(mutex_);
  for (;;) {
    // Wakes on shutdown, or when a connection is wanted and none is already waiting in fresh_; an
    // untaken connection is never replaced.
    wake_.wait(lock,
               [this]() KOVA_REQUIRES(mutex_) { return stopping_ || (wanted_ && !fresh_); });
    if (stopping_) return;
    // The lock is released while connecting, so current() and the destructor are not held up for
    // the whole connect timeout.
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
      lastError_.clear();
    } else {
      lastError_ = error;
      // wanted_ stays true after a failure, so after the pause the loop tries again, until it
      // succeeds or stops.
      wake_.wait_for(lock, RETRY_PAUSE, [this]() KOVA_REQUIRES(mutex_) { return stopping_; });
    }
  }
}

}  // namespace orvex::keyserver
