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
#include "relay/store.h"
#include "support/redis_server.h"
#include "support/temp_dir.h"

namespace {

using namespace orvex::relay;

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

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

TEST(RepeatWindowTest, RedisKeepsAPutOncePerAddressInsideTheWindow) {
  kova_test::RedisServer redis;
  RedisEndpoint endpoint;
  endpoint.host = "127.0.0.1";
  endpoint.port = redis.port();
  const auto store = openRedisStore(endpoint, std::chrono::hours(24 * 7));
  checkWindow(store->records());
}

}  // namespace
