#pragma once

// Reads and writes a relay's SQLite file behind the store's back, on a
// connection of the test's own, as an older relay or an operator would.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include <sqlite3.h>

namespace kova_test {

// Runs `sql` on a connection of its own to the file at `path`; returns
// SQLite's result code.
inline int codeOnFile(const std::string& path, const std::string& sql) {
  sqlite3* raw = nullptr;
  if (sqlite3_open(path.c_str(), &raw) != SQLITE_OK) {
    sqlite3_close(raw);
    ADD_FAILURE() << "cannot open " << path;
    return SQLITE_CANTOPEN;
  }
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  sqlite3_busy_timeout(raw, 10000);
  return sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr);
}

// As codeOnFile(), which must succeed.
inline void runOnFile(const std::string& path, const std::string& sql) {
  ASSERT_EQ(codeOnFile(path, sql), SQLITE_OK) << sql;
}

// The first column of the first row of `sql` as text ("" for none), on a
// connection of its own.
inline std::string textOnFile(const std::string& path, const std::string& sql) {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(raw, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
      << sqlite3_errmsg(raw);
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(statement, sqlite3_finalize);
  if (sqlite3_step(statement) != SQLITE_ROW) return "";
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  return text == nullptr ? "" : text;
}

// The number the first row of `sql` holds (-1 for no row).
inline std::int64_t numberOnFile(const std::string& path, const std::string& sql) {
  const std::string text = textOnFile(path, sql);
  return text.empty() ? -1 : std::stoll(text);
}

}  // namespace kova_test
