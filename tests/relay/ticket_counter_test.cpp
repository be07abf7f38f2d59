// The SQLite store counts each address's tickets in memory and writes the
// last one once per store() call: the file must still say where every
// address stands, so that a restarted relay goes on from there and a fetch
// sees the right position.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "relay/record_store.h"
#include "relay/store.h"
#include "support/temp_dir.h"

namespace {

using namespace orvex::relay;

std::vector<std::int64_t> tickets(RecordStore& records, const std::vector<NewRecord>& batch) {
  const StoreOutcome outcome = records.store(batch, 1);
  EXPECT_TRUE(outcome.complete);
  std::vector<std::int64_t> result(batch.size(), 0);
  for (const auto& copy : outcome.stored) result.at(copy.index) = copy.record.ticket;
  return result;
}

TEST(TicketCounterTest, TicketsGoOnPerAddressAcrossCallsAndRestarts) {
  kova_test::TempDir dir;
  const std::string tenant(32, 'k');
  const Address alice{tenant, "~" + std::string(40, 'a')};
  const Address bob{tenant, "~" + std::string(40, 'b')};
  const Address otherTenant{std::string(32, 'o'), alice.uid};
  {
    const auto sqlite = openSqliteStore(dir.path());
    EXPECT_EQ(tickets(sqlite->records(), {{alice, "e30K", ""},
                                          {bob, "e30K", ""},
                                          {alice, "e30K", ""},
                                          {otherTenant, "e30K", ""},
                                          {alice, "e30K", ""}}),
              (std::vector<std::int64_t>{1, 1, 2, 1, 3}));
    EXPECT_EQ(sqlite->records().position(alice).last, 3);
    EXPECT_EQ(tickets(sqlite->records(), {{bob, "e30K", ""}, {alice, "e30K", ""}}),
              (std::vector<std::int64_t>{2, 4}));
    EXPECT_EQ(sqlite->records().position(bob).last, 2);
    EXPECT_EQ(sqlite->records().after(alice, 2, 10).size(), 2U);
  }
  const auto restarted = openSqliteStore(dir.path());
  EXPECT_EQ(restarted->records().position(alice).last, 4);
  EXPECT_EQ(tickets(restarted->records(), {{alice, "e30K", ""}, {otherTenant, "e30K", ""}}),
            (std::vector<std::int64_t>{5, 2}));
}

}  // namespace
