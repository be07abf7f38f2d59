#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>

namespace orvex::keyserver::sqlite {

struct Finalize {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

struct Close {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Database = std::unique_ptr<sqlite3, Close>;

// Throws std::runtime_error: `context` and SQLite's text.
[[noreturn]] void fail(sqlite3* db, const std::string& context);
// Runs `sql` without parameters (schema, pragmas, transaction control).
void execute(sqlite3* db, const char* sql);
Statement prepare(sqlite3* db, const char* sql);
// Rewinds `statement` (prepared from `sql` on first use) and clears its
// bindings: a statement prepared once and reused.
sqlite3_stmt* cached(sqlite3* db, Statement& statement, const char* sql);
void bindText(sqlite3* db, sqlite3_stmt* statement, int index, const std::string& text);
void bindInt(sqlite3* db, sqlite3_stmt* statement, int index, sqlite3_int64 value);
std::string columnText(sqlite3_stmt* statement, int column);

}  // namespace orvex::keyserver::sqlite
