// A put resent after a lost link or a relay restart carries the repeat key
// of its first copy: each store keeps it once per address while the key is
// inside the repeat window, and gives back the first copy's ticket.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "relay/record_store.h"
#include "relay/redis_store.h"
#include "relay/repeat_window.h"
#include "relay/store.h"
#include "relay/wall_clock.h"
#include "sqlite_file.h"
#include "support/redis_server.h"
#include "support/temp_dir.h"

namespace {

using namespace orvex::relay;

struct Kept {
  std::int64_t ticket;
  bool repeat;
};

// What store() made of each record, in the order given.
std::vector<Kept> store(RecordStore& records, const std::vector<NewRecord>& batch,
                        std::int64_t atMs) {
  const StoreOutcome outcome = records.store(batch, atMs);
  EXPECT_TRUE(outcome.complete);
  std::vector<Kept> kept(batch.size(), Kept{0, false});
  for (const auto& copy : outcome.stored) kept.at(copy.index) = {copy.record.ticket, copy.repeat};
  return kept;
}

void checkWindow(RecordStore& records) {
  const std::string tenant(32, 'k');
  const Address alice{tenant, "~" + std::string(40, 'a')};
  const Address bob{tenant, "~" + std::string(40, 'b')};
  const std::string tail = "e30K";  // any tail will do
  const std::int64_t t0 = nowMs();

  // The same key twice in one batch, and for another address.
  auto kept = store(records, {{alice, tail, "K1"}, {alice, tail, "K1"}, {bob, tail, "K1"}}, t0);
  EXPECT_EQ(kept[0].ticket, 1);
  EXPECT_FALSE(kept[0].repeat);
  EXPECT_EQ(kept[1].ticket, 1);
  EXPECT_TRUE(kept[1].repeat);
  EXPECT_EQ(kept[2].ticket, 1);
  EXPECT_FALSE(kept[2].repeat) << "repeat keys belong to one address";

  // Inside the window a repeat is not kept; records without a key always are.
  kept = store(records, {{alice, tail, "K1"}, {alice, tail, ""}, {alice, tail, ""}},
               t0 + REPEAT_WINDOW_MS - 1);
  EXPECT_TRUE(kept[0].repeat);
  EXPECT_EQ(kept[0].ticket, 1);
  EXPECT_EQ(kept[1].ticket, 2);
  EXPECT_EQ(kept[2].ticket, 3);
  EXPECT_EQ(records.after(alice, 0, 10).size(), 3u);

  // Past the window the key is forgotten.
  kept = store(records, {{alice, tail, "K1"}}, t0 + REPEAT_WINDOW_MS + 1);
  EXPECT_FALSE(kept[0].repeat);
  EXPECT_EQ(kept[0].ticket, 4);
}

TEST(RepeatWindowTest, SqliteKeepsAPutOncePerAddressInsideTheWindow) {
  kova_test::TempDir dir;
  const auto store = openSqliteStore(dir.path());
  checkWindow(store->records());
}

TEST(RepeatWindowTest, SqliteWindowOutlivesARestart) {
  kova_test::TempDir dir;
  const Address alice{std::string(32, 'k'), "~" + std::string(40, 'a')};
  const std::int64_t t0 = nowMs();
  store(openSqliteStore(dir.path())->records(), {{alice, "e30K", "K1"}}, t0);
  const auto kept = store(openSqliteStore(dir.path())->records(), {{alice, "e30K", "K1"}}, t0 + 1);
  EXPECT_TRUE(kept[0].repeat);
  EXPECT_EQ(kept[0].ticket, 1);
}

// A file of the layout before (the repeat keys under a unique index) is
// taken over: the index goes, and the keys it held still name their puts.
TEST(RepeatWindowTest, SqliteTakesOverTheKeysOfTheIndexedLayout) {
  kova_test::TempDir dir;
  const Address alice{std::string(32, 'k'), "~" + std::string(40, 'a')};
  const std::int64_t t0 = nowMs();
  store(openSqliteStore(dir.path())->records(), {{alice, "e30K", "K1"}}, t0);
  kova_test::runOnFile(dir.file("relay.db"),
            "CREATE UNIQUE INDEX records_by_repeat ON records (tenant, uid, repeat_key) "
            "WHERE repeat_key IS NOT NULL; PRAGMA user_version = 3;");
  const auto kept = store(openSqliteStore(dir.path())->records(),
                          {{alice, "e30K", "K1"}, {alice, "e30K", "K2"}}, t0 + 1);
  EXPECT_TRUE(kept[0].repeat);
  EXPECT_EQ(kept[0].ticket, 1);
  EXPECT_FALSE(kept[1].repeat);
  EXPECT_EQ(kept[1].ticket, 2);
  EXPECT_EQ(kova_test::numberOnFile(dir.file("relay.db"),
                         "SELECT count(*) FROM sqlite_master WHERE name = 'records_by_repeat'"),
            0);
  EXPECT_EQ(kova_test::numberOnFile(dir.file("relay.db"), "PRAGMA user_version"), 5);
}

// A store call that fails part way keeps nothing, its keys included: the
// key is free for the put that comes next, and a later ticket that reuses
// the rolled-back one is no repeat of it.
TEST(RepeatWindowTest, SqliteKeepsNoKeyOfAFailedStore) {
  kova_test::TempDir dir;
  const auto sqlite = openSqliteStore(dir.path());
  const std::string tenant(32, 'k');
  const Address alice{tenant, "~" + std::string(40, 'a')};
  const Address refused{tenant, "~" + std::string(40, 'r')};
  kova_test::runOnFile(dir.file("relay.db"),
            "CREATE TRIGGER refuse AFTER INSERT ON records WHEN NEW.uid = '" + refused.uid +
                "' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
  const std::int64_t t0 = nowMs();
  EXPECT_THROW(sqlite->records().store({{alice, "e30K", "K1"}, {refused, "e30K", "K9"}}, t0),
               StoreError);
  kova_test::runOnFile(dir.file("relay.db"), "DROP TRIGGER refuse;");
  auto kept = store(sqlite->records(), {{alice, "e30K", "K2"}}, t0 + 1);
  EXPECT_FALSE(kept[0].repeat);
  EXPECT_EQ(kept[0].ticket, 1);
  kept = store(sqlite->records(), {{alice, "e30K", "K1"}, {alice, "e30K", "K2"}}, t0 + 2);
  EXPECT_FALSE(kept[0].repeat) << "K1 was never kept";
  EXPECT_EQ(kept[0].ticket, 2);
  EXPECT_TRUE(kept[1].repeat);
  EXPECT_EQ(kept[1].ticket, 1);
}

// The window in memory: a hash names candidates only, which the stored
// record confirms; the oldest keys leave beyond the capacity, and keys
// leave with age.
TEST(RepeatWindowTest, MemoryWindowConfirmsAndForgets) {
  RepeatWindow window(2);
  const Address alice{std::string(32, 'k'), "~" + std::string(40, 'a')};
  const Address bob{std::string(32, 'k'), "~" + std::string(40, 'b')};
  EXPECT_NE(window.hashOf(alice, "K1"), window.hashOf(bob, "K1"));
  EXPECT_NE(window.hashOf(alice, "K1"), window.hashOf(alice, "K2"));
  EXPECT_EQ(window.hashOf(alice, "K1"), window.hashOf(alice, "K1"));
  const auto yes = [](std::int64_t) { return true; };
  const auto no = [](std::int64_t) { return false; };
  const std::int64_t t0 = nowMs();
  window.add(window.hashOf(alice, "K1"), 1, t0);
  window.add(window.hashOf(alice, "K2"), 2, t0 + 1);
  EXPECT_EQ(window.find(window.hashOf(alice, "K1"), t0, yes), 1);
  EXPECT_EQ(window.find(window.hashOf(alice, "K1"), t0, no), 0) << "the record has the last word";
  EXPECT_EQ(window.find(window.hashOf(alice, "K1"), t0 + 1, yes), 0) << "older than asked";
  window.add(window.hashOf(alice, "K3"), 3, t0 + 2);
  EXPECT_EQ(window.size(), 2u);
  EXPECT_EQ(window.find(window.hashOf(alice, "K1"), t0, yes), 0) << "beyond the capacity";
  EXPECT_EQ(window.find(window.hashOf(alice, "K2"), t0, yes), 2);
  window.dropNewest(1);
  EXPECT_EQ(window.find(window.hashOf(alice, "K3"), t0, yes), 0) << "taken back";
  window.add(window.hashOf(alice, "K4"), 4, t0 + REPEAT_WINDOW_MS + 2);
  EXPECT_EQ(window.size(), 1u) << "aged out";
}

TEST(RepeatWindowTest, RedisKeepsAPutOncePerAddressInsideTheWindow) {
  kova_test::RedisServer redis;
  RedisEndpoint endpoint;
  endpoint.host = "127.0.0.1";
  endpoint.port = redis.port();
  const auto store = openRedisStore(endpoint, std::chrono::hours(24 * 7));
  checkWindow(store->records());
}

}  // namespace
