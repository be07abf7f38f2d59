/*
 * Builds the single-node Store: makes sure the data directory exists, opens relay.db in it, and
 * puts the record store, the unit store and the checkpointer on that one connection.
 */
#include "sqlite_store.h"

#include <filesystem>

#include "store.h"

namespace orvex::relay {
namespace {

constexpr const char* DATABASE_FILE = "relay.db";

class SqliteStore final : public Store {
 public:
  // Members are made in declaration order, so the checkpointer, last, starts once both stores have
  // prepared the schema, and on destruction it goes first, restoring automatic checkpoints while
  // db_ still lives.
  explicit SqliteStore(const std::string& dataDir)
      : path_(prepare(dataDir)),
        db_(path_),
        records_(db_),
        units_(db_),
        checkpointer_(db_, path_) {}

  RecordStore& records() override { return records_; }
  UnitStore& units() override { return units_; }
  std::string describe() const override { return "SQLite " + path_; }

 private:
  static std::string prepare(const std::string& dataDir) {
    // Does nothing for an existing directory and throws std::filesystem::filesystem_error when it
    // cannot create one.
    std::filesystem::create_directories(dataDir);
    return (std::filesystem::path(dataDir) / DATABASE_FILE).string();
  }

  const std::string path_;
  Database db_;
  SqliteRecordStore records_;
  SqliteUnitStore units_;
  Checkpointer checkpointer_;
};

}  // namespace

std::unique_ptr<Store> openSqliteStore(const std::string& dataDir) {
  return std::make_unique<SqliteStore>(dataDir);
}

}  // namespace orvex::relay
