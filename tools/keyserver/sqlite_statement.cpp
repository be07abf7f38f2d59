/*
 * Thin wrappers over the SQLite C API that turn every failed status into std::runtime_error with
 * SQLite's message, so callers write only the success path. prepare returns a Statement that
 * finalizes itself; cached prepares into a caller-held Statement on first use and rewinds it on
 * every later call, so a frequent query is compiled once.
 */
#include "sqlite_statement.h"

#include <stdexcept>

namespace orvex::keyserver::sqlite {

void fail(sqlite3* db, const std::string& context) {
  // Without a handle there is no connection to ask for a message, so a fixed text is used.
  throw std::runtime_error(context + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

void execute(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message != nullptr ? message : "unknown error";
    // The text is copied before sqlite3_free releases SQLite's buffer.
    sqlite3_free(message);
    throw std::runtime_error(std::string("database statement failed: ") + text);
  }
}

Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) fail(db, "cannot prepare");
  return Statement(statement);
}

sqlite3_stmt* cached(sqlite3* db, Statement& statement, const char* sql) {
  if (!statement) statement = prepare(db, sql);
  sqlite3_reset(statement.get());
  sqlite3_clear_bindings(statement.get());
  return statement.get();
}

void bindText(sqlite3* db, sqlite3_stmt* statement, int index, const std::string& text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so `text` may be destroyed after the call; the
  // explicit length keeps embedded NUL bytes.
  if (sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    fail(db, "cannot bind");
  }
}

void bindInt(sqlite3* db, sqlite3_stmt* statement, int index, sqlite3_int64 value) {
  if (sqlite3_bind_int64(statement, index, value) != SQLITE_OK) fail(db, "cannot bind");
}

std::string columnText(sqlite3_stmt* statement, int column) {
  // sqlite3_column_text is called before sqlite3_column_bytes, so the byte count is that of the
  // text form; a NULL column gives an empty string.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  return text != nullptr
             ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
             : std::string();
}

}  // namespace orvex::keyserver::sqlite
