#include "schema.h"

#include <string>

#include "relay_log.h"

namespace orvex::relay {
namespace {

// PRAGMA user_version of this layout. 0 is a new, empty file (or the first
// layout, which had no owners and no version).
constexpr std::int64_t SCHEMA_VERSION = 5;
// Layout 2 lacks only the records' repeat keys (none were kept then).
constexpr std::int64_t WITHOUT_REPEATS_VERSION = 2;
// Layout 3 also indexed the repeat keys; they are looked up in memory now
// (see RepeatWindow), and the index cost a B-tree write per put.
constexpr std::int64_t INDEXED_REPEATS_VERSION = 3;
// Layout 4 kept the records in a table clustered on (tenant, uid, ticket).
// Such a table is a B-tree whose inner pages hold whole rows, bodies
// included, so a page held a handful of records and every batch of puts
// rewrote a deep path of mostly empty pages per address: about one page
// written per record. Records are now a plain table in the order they came,
// filled page by page, found through a narrow index.
constexpr std::int64_t CLUSTERED_RECORDS_VERSION = 4;

// The repeat key of a kept put (see RecordStore::store()) is a column of its
// record.
constexpr const char* REPEATS = "ALTER TABLE records ADD COLUMN repeat_key TEXT;";
constexpr const char* UNINDEXED_REPEATS = "DROP INDEX IF EXISTS records_by_repeat;";

// The body is the last column: it may run onto overflow pages, and the
// columns before it are read without them.
constexpr const char* RECORDS =
    "CREATE TABLE records ("
    "  tenant TEXT NOT NULL,"
    "  uid TEXT NOT NULL,"
    "  ticket INTEGER NOT NULL,"
    "  created INTEGER NOT NULL,"
    "  repeat_key TEXT,"
    "  body TEXT NOT NULL"
    ");";
constexpr const char* RECORD_INDEXES =
    "CREATE UNIQUE INDEX records_by_address ON records (tenant, uid, ticket);"
    "CREATE INDEX records_by_age ON records (created);";

// From layouts 2 to 4, whose records were all clustered: the old table is
// renamed aside before RECORDS, then its rows are copied oldest first, so
// the new table is in the order a fresh one would be.
constexpr const char* SET_CLUSTERED_ASIDE = "ALTER TABLE records RENAME TO records_clustered;";
constexpr const char* COPY_CLUSTERED =
    "INSERT INTO records (tenant, uid, ticket, created, repeat_key, body) "
    "  SELECT tenant, uid, ticket, created, repeat_key, body FROM records_clustered "
    "  ORDER BY created, tenant, uid, ticket;"
    "DROP TABLE records_clustered;";

constexpr const char* TABLES =
    "CREATE TABLE IF NOT EXISTS tickets ("
    "  tenant TEXT NOT NULL,"
    "  uid TEXT NOT NULL,"
    "  last INTEGER NOT NULL,"          // the last ticket handed out
    "  acknowledged INTEGER NOT NULL,"  // the highest ticket a client confirmed
    "  PRIMARY KEY (tenant, uid)"
    ") WITHOUT ROWID;"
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
  const bool known = version == WITHOUT_REPEATS_VERSION || version == INDEXED_REPEATS_VERSION ||
                     version == CLUSTERED_RECORDS_VERSION;
  if (!known && (version != 0 || hasTables(db))) {
    throw StoreError("the data directory holds state of another relay version (layout " +
                     std::to_string(version) + ", expected " + std::to_string(SCHEMA_VERSION) +
                     "); move it aside to start afresh");
  }
  // One transaction: a relay stopped part way finds the file as it was.
  Transaction transaction(db);
  if (version == 0) {
    db.execute(TABLES);
    db.execute(RECORDS);
  } else {
    if (version == WITHOUT_REPEATS_VERSION) db.execute(REPEATS);
    if (version == INDEXED_REPEATS_VERSION) db.execute(UNINDEXED_REPEATS);
    logLine(Severity::kInfo, "converting the stored records to layout " +
                                 std::to_string(SCHEMA_VERSION) + " (layout " +
                                 std::to_string(version) + " found)");
    db.execute(SET_CLUSTERED_ASIDE);
    db.execute(RECORDS);
    db.execute(COPY_CLUSTERED);
  }
  db.execute(RECORD_INDEXES);
  db.execute(("PRAGMA user_version = " + std::to_string(SCHEMA_VERSION)).c_str());
  transaction.commit();
}

}  // namespace orvex::relay
