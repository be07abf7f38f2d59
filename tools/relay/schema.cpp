#include "schema.h"

#include <string>

namespace orvex::relay {
namespace {

// PRAGMA user_version of this layout. 0 is a new, empty file (or the first
// layout, which had no owners and no version).
constexpr std::int64_t SCHEMA_VERSION = 4;
// Layout 2 lacks only the records' repeat keys (none were kept then).
constexpr std::int64_t WITHOUT_REPEATS_VERSION = 2;
// Layout 3 also indexed the repeat keys; they are looked up in memory now
// (see RepeatWindow), and the index cost a B-tree write per put.
constexpr std::int64_t INDEXED_REPEATS_VERSION = 3;

// The repeat key of a kept put (see RecordStore::store()) is a column of its
// record.
constexpr const char* REPEATS = "ALTER TABLE records ADD COLUMN repeat_key TEXT;";
constexpr const char* UNINDEXED_REPEATS = "DROP INDEX IF EXISTS records_by_repeat;";

constexpr const char* TABLES =
    "CREATE TABLE IF NOT EXISTS tickets ("
    "  tenant TEXT NOT NULL,"
    "  uid TEXT NOT NULL,"
    "  last INTEGER NOT NULL,"          // the last ticket handed out
    "  acknowledged INTEGER NOT NULL,"  // the highest ticket a client confirmed
    "  PRIMARY KEY (tenant, uid)"
    ") WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS records ("
    "  tenant TEXT NOT NULL,"
    "  uid TEXT NOT NULL,"
    "  ticket INTEGER NOT NULL,"
    "  created INTEGER NOT NULL,"
    "  body TEXT NOT NULL,"
    "  PRIMARY KEY (tenant, uid, ticket)"
    ") WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS records_by_age ON records (created);"
    "CREATE TABLE IF NOT EXISTS units ("
    "  tenant TEXT NOT NULL,"
    "  uid TEXT NOT NULL,"
    "  created INTEGER NOT NULL,"
    "  PRIMARY KEY (tenant, uid)"
    ") WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS unit_groups ("
    "  tenant TEXT NOT NULL,"
    "  parent TEXT NOT NULL,"
    "  member TEXT NOT NULL,"
    "  UNIQUE (tenant, parent, member)"
    ");"
    "CREATE INDEX IF NOT EXISTS unit_groups_by_member ON unit_groups (tenant, member);"
    "CREATE TABLE IF NOT EXISTS push_registrations ("
    "  tenant TEXT NOT NULL,"
    "  uid TEXT NOT NULL,"
    "  push_id TEXT NOT NULL,"
    "  debug INTEGER NOT NULL,"
    "  created INTEGER NOT NULL,"
    "  PRIMARY KEY (tenant, uid, push_id)"
    ") WITHOUT ROWID;";

std::int64_t readVersion(Database& db) {
  Statement version(db, "PRAGMA user_version");
  Statement::Scope scope(version);
  return version.step() ? version.columnInt(0) : 0;
}

bool hasTables(Database& db) {
  Statement tables(db, "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table')");
  Statement::Scope scope(tables);
  return tables.step() && tables.columnInt(0) != 0;
}

}  // namespace

void prepareSchema(Database& db) {
  const std::int64_t version = readVersion(db);
  if (version == SCHEMA_VERSION) return;
  if (version == WITHOUT_REPEATS_VERSION || version == INDEXED_REPEATS_VERSION) {
    Transaction transaction(db);
    db.execute(version == WITHOUT_REPEATS_VERSION ? REPEATS : UNINDEXED_REPEATS);
    db.execute(("PRAGMA user_version = " + std::to_string(SCHEMA_VERSION)).c_str());
    transaction.commit();
    return;
  }
  if (version != 0 || hasTables(db)) {
    throw StoreError("the data directory holds state of another relay version (layout " +
                     std::to_string(version) + ", expected " + std::to_string(SCHEMA_VERSION) +
                     "); move it aside to start afresh");
  }
  Transaction transaction(db);
  db.execute(TABLES);
  db.execute(REPEATS);
  db.execute(("PRAGMA user_version = " + std::to_string(SCHEMA_VERSION)).c_str());
  transaction.commit();
}

}  // namespace orvex::relay
