// The SQLite store's file layout: a new file gets the current one, and a
// file of the layout before is converted in place with every record, ticket
// and repeat key it held.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "relay/record_store.h"
#include "relay/store.h"
#include "relay/wall_clock.h"
#include "sqlite_file.h"
#include "support/temp_dir.h"

namespace {

using namespace orvex::relay;

// The records table and its indexes as the file describes them.
struct Layout {
  std::int64_t version;
  std::string records;
  std::int64_t indexes;
};

Layout layoutOf(const std::string& file) {
  return {kova_test::numberOnFile(file, "PRAGMA user_version"),
          kova_test::textOnFile(file, "SELECT sql FROM sqlite_master WHERE name = 'records'"),
          kova_test::numberOnFile(file,
                                  "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND "
                                  "name IN ('records_by_address', 'records_by_age')")};
}

// Records are a plain table: one clustered on its key keeps whole rows in
// its inner pages, and a batch of puts rewrote about a page per record.
void expectCurrentLayout(const std::string& file) {
  const Layout layout = layoutOf(file);
  EXPECT_EQ(layout.version, 5);
  EXPECT_EQ(layout.records.find("WITHOUT ROWID"), std::string::npos) << layout.records;
  EXPECT_EQ(layout.indexes, 2);
}

TEST(SqliteLayoutTest, ANewFileKeepsRecordsInAPlainTable) {
  kova_test::TempDir dir;
  const Address alice{std::string(32, 'k'), "~" + std::string(40, 'a')};
  const StoreOutcome outcome =
      openSqliteStore(dir.path())->records().store({{alice, "e30K", ""}}, nowMs());
  ASSERT_EQ(outcome.stored.size(), 1U);
  expectCurrentLayout(dir.file("relay.db"));
  // A ticket is still kept once per address: the address index refuses a
  // second row, as the clustered key did.
  EXPECT_EQ(kova_test::codeOnFile(dir.file("relay.db"),
                                  "INSERT INTO records (tenant, uid, ticket, created, body) "
                                  "VALUES ('" + alice.tenant + "', '" + alice.uid +
                                      "', 1, 0, '3again')"),
            SQLITE_CONSTRAINT);
}

// The layout-4 file as that relay made it: records clustered on (tenant,
// uid, ticket), the repeat key added as the last column.
constexpr const char* LAYOUT_4 =
    "CREATE TABLE tickets (tenant TEXT NOT NULL, uid TEXT NOT NULL, last INTEGER NOT NULL,"
    "  acknowledged INTEGER NOT NULL, PRIMARY KEY (tenant, uid)) WITHOUT ROWID;"
    "CREATE TABLE records (tenant TEXT NOT NULL, uid TEXT NOT NULL, ticket INTEGER NOT NULL,"
    "  created INTEGER NOT NULL, body TEXT NOT NULL, PRIMARY KEY (tenant, uid, ticket))"
    "  WITHOUT ROWID;"
    "CREATE INDEX records_by_age ON records (created);"
    "CREATE TABLE units (tenant TEXT NOT NULL, uid TEXT NOT NULL, created INTEGER NOT NULL,"
    "  PRIMARY KEY (tenant, uid)) WITHOUT ROWID;"
    "CREATE TABLE unit_groups (tenant TEXT NOT NULL, parent TEXT NOT NULL,"
    "  member TEXT NOT NULL, UNIQUE (tenant, parent, member));"
    "CREATE INDEX unit_groups_by_member ON unit_groups (tenant, member);"
    "CREATE TABLE push_registrations (tenant TEXT NOT NULL, uid TEXT NOT NULL,"
    "  push_id TEXT NOT NULL, debug INTEGER NOT NULL, created INTEGER NOT NULL,"
    "  PRIMARY KEY (tenant, uid, push_id)) WITHOUT ROWID;"
    "ALTER TABLE records ADD COLUMN repeat_key TEXT;"
    "PRAGMA user_version = 4;";

TEST(SqliteLayoutTest, AFileOfTheClusteredLayoutIsConvertedWithAllItHeld) {
  kova_test::TempDir dir;
  const std::string file = dir.file("relay.db");
  const std::string tenant(32, 'k');
  const Address alice{tenant, "~" + std::string(40, 'a')};
  const Address bob{tenant, "~" + std::string(40, 'b')};
  const std::int64_t t0 = nowMs();
  const std::string at = std::to_string(t0);
  kova_test::runOnFile(file, std::string(LAYOUT_4) +
                                 "INSERT INTO tickets VALUES ('" + tenant + "', '" + alice.uid +
                                 "', 2, 1), ('" + tenant + "', '" + bob.uid + "', 1, 0);"
                                 "INSERT INTO records VALUES "
                                 "('" + tenant + "', '" + alice.uid + "', 1, " + at +
                                 ", '3alice-one', 'K1'),"
                                 "('" + tenant + "', '" + alice.uid + "', 2, " + at +
                                 ", '3alice-two', NULL),"
                                 "('" + tenant + "', '" + bob.uid + "', 1, " + at +
                                 ", '3bob-one', 'K7');");

  const auto store = openSqliteStore(dir.path());
  expectCurrentLayout(file);
  RecordStore& records = store->records();

  // Every record, in ticket order, with its body as it was.
  const std::vector<StoredRecord> aliceRecords = records.after(alice, 0, 10);
  ASSERT_EQ(aliceRecords.size(), 2U);
  EXPECT_EQ(aliceRecords[0].ticket, 1);
  EXPECT_EQ(aliceRecords[0].body, "3alice-one");
  EXPECT_EQ(aliceRecords[1].ticket, 2);
  EXPECT_EQ(aliceRecords[1].body, "3alice-two");
  EXPECT_EQ(records.after(bob, 0, 10).size(), 1U);

  // Where each address stood.
  EXPECT_EQ(records.position(alice).last, 2);
  EXPECT_EQ(records.position(alice).acknowledged, 1);

  // Tickets go on from the last one, and a kept put is still known by its
  // repeat key.
  const StoreOutcome outcome =
      records.store({{alice, "e30K", "K1"}, {alice, "e30K", "K2"}, {bob, "e30K", ""}}, t0 + 1);
  ASSERT_EQ(outcome.stored.size(), 3U);
  for (const StoredCopy& copy : outcome.stored) {
    if (copy.index == 0) {
      EXPECT_TRUE(copy.repeat);
      EXPECT_EQ(copy.record.ticket, 1);
    } else {
      EXPECT_FALSE(copy.repeat);
      EXPECT_EQ(copy.record.ticket, copy.index == 1 ? 3 : 2);
    }
  }

  // Records still expire by age.
  EXPECT_EQ(records.purgeOlderThan(t0 + 1), 3);
  EXPECT_EQ(records.after(alice, 0, 10).size(), 1U);
  EXPECT_EQ(kova_test::textOnFile(file, "PRAGMA integrity_check"), "ok");
}

}  // namespace
