#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sqlite_db.h"

namespace orvex::relay {

// A record kept for a UID: its ticket and the packet body ("3" + URL-safe
// Base64 of the record's JSON, ticket included), ready to be signed for
// whichever link receives it.
struct StoredRecord {
  std::int64_t ticket = 0;
  std::string body;
};

// Every record delivered to a UID, keyed by (UID, ticket). Tickets count up
// per UID from 1 and are never reused, also after old records expire.
class RecordStore {
 public:
  explicit RecordStore(Database& db);

  // Reserves the next ticket of `uid`. Run it in the transaction that also
  // inserts the record, so that a failed insert gives the ticket back.
  std::int64_t nextTicket(const std::string& uid);
  void insert(const std::string& uid, std::int64_t ticket, const std::string& body,
              std::int64_t createdMs);

  // Up to `limit` records of `uid` with a ticket above `afterTicket`, in
  // ticket order; with `undeliveredOnly`, only those no link has received.
  std::vector<StoredRecord> after(const std::string& uid, std::int64_t afterTicket,
                                  bool undeliveredOnly, std::size_t limit);
  // Notes that a link of `uid` has received the record.
  void markDelivered(const std::string& uid, std::int64_t ticket);
  // Drops records created before `cutoffMs`; returns how many.
  int purgeOlderThan(std::int64_t cutoffMs);

  Database& database() { return db_; }

 private:
  Database& db_;
  Statement nextTicket_;
  Statement insert_;
  Statement after_;
  Statement markDelivered_;
  Statement purge_;
};

}  // namespace orvex::relay
