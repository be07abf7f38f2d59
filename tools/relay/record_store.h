#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "address.h"
#include "sqlite_db.h"

namespace orvex::relay {

// A record kept for a UID: its ticket and the packet body ("3" + URL-safe
// Base64 of the record's JSON, ticket included), ready to be signed for
// whichever link receives it.
struct StoredRecord {
  std::int64_t ticket = 0;
  std::string body;
};

// Where an address's records stand: the last ticket handed out and the
// highest ticket a client of the address has acknowledged (0 for none).
struct TicketPosition {
  std::int64_t last = 0;
  std::int64_t acknowledged = 0;
};

// Every record delivered to an address, keyed by (tenant, UID, ticket).
// Tickets count up per address from 1 and are never reused, also after old
// records expire. A record counts as received once a client acknowledges its
// ticket (or a higher one); records above the acknowledged ticket are offered
// again. Expects the layout of prepareSchema().
class RecordStore {
 public:
  explicit RecordStore(Database& db);

  // Reserves the next ticket of `address`. Run it in the transaction that
  // also inserts the record, so that a failed insert gives the ticket back.
  std::int64_t nextTicket(const Address& address);
  void insert(const Address& address, std::int64_t ticket, const std::string& body,
              std::int64_t createdMs);

  TicketPosition position(const Address& address);
  // Up to `limit` records of `address` with a ticket above `afterTicket`, in
  // ticket order.
  std::vector<StoredRecord> after(const Address& address, std::int64_t afterTicket,
                                  std::size_t limit);
  // Notes that a client holds every record up to `ticket` (kept as the
  // highest such ticket, never above the last one handed out).
  void acknowledge(const Address& address, std::int64_t ticket);
  // Drops records created before `cutoffMs`; returns how many.
  int purgeOlderThan(std::int64_t cutoffMs);

  Database& database() { return db_; }

 private:
  Database& db_;
  Statement nextTicket_;
  Statement insert_;
  Statement position_;
  Statement after_;
  Statement acknowledge_;
  Statement purge_;
};

}  // namespace orvex::relay
