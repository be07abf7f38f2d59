#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "address.h"
#include "store_error.h"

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

// A record to keep for an address, not yet ticketed: the tail of its body
// (see recordTail()), which takes the ticket in front once the store has
// given it one. A non-empty `repeatKey` names the put it comes from (sender
// and put identifier): a record whose key the address already holds within
// the repeat window is not kept again.
struct NewRecord {
  Address address;
  std::string tail;
  std::string repeatKey;
};

// A record as stored, with the address it went to and its position in the
// records given to store(). A `repeat` was not kept again: `record.ticket`
// is the ticket its first copy got, and `record.body` is empty.
struct StoredCopy {
  Address address;
  StoredRecord record;
  std::size_t index = 0;
  bool repeat = false;
};

// How long, and for how many puts per address, a store remembers the
// repeat keys of what it kept. Clients resend an unacknowledged put after a
// reconnect, at most a minute after the relay is back (their reconnect delay
// is capped at 60 s); an hour covers that with a wide margin, also a relay
// restart. The count keeps one address's window in memory bounded under a
// flood (Redis; SQLite keeps each key on disk in its record's row and looks
// it up in a RepeatWindow, bounded by its own count over all addresses).
inline constexpr std::int64_t REPEAT_WINDOW_MS = 60LL * 60 * 1000;
inline constexpr std::size_t REPEAT_WINDOW_PUTS = 65536;

// What store() kept, in the order asked (per address). `complete` is false
// when some records could not be kept; those are missing from `stored`.
struct StoreOutcome {
  std::vector<StoredCopy> stored;
  bool complete = true;
};

// Every record delivered to an address, keyed by (tenant, UID, ticket).
// Tickets count up per address from 1 and are never reused, also after old
// records expire; a ticket is handed out in the same atomic step that keeps
// its record, so that a reader who sees ticket n also finds every record
// below it that is still kept. A record counts as received once a client
// acknowledges its ticket (or a higher one); records above the acknowledged
// ticket are offered again. Used from the relay's event-loop thread only.
class RecordStore {
 public:
  virtual ~RecordStore() = default;

  // Keeps the records, each under the next ticket of its address, taken in
  // the order given; stamps them with `createdMs` for retention. A record
  // whose repeat key the address holds from the last REPEAT_WINDOW_MS comes
  // back as a repeat instead; the key of one that is kept is remembered in
  // the same atomic step, so a put is kept once also across a crash and a
  // resend. Throws StoreError when nothing was kept.
  virtual StoreOutcome store(const std::vector<NewRecord>& records, std::int64_t createdMs) = 0;
  virtual TicketPosition position(const Address& address) = 0;
  // Up to `limit` records of `address` with a ticket above `afterTicket`, in
  // ticket order.
  virtual std::vector<StoredRecord> after(const Address& address, std::int64_t afterTicket,
                                          std::size_t limit) = 0;
  // Notes that a client holds every record up to `ticket` (kept as the
  // highest such ticket, never above the last one handed out).
  virtual void acknowledge(const Address& address, std::int64_t ticket) = 0;
  // Drops records created before `cutoffMs`; returns how many (a store that
  // expires records by itself may return 0).
  virtual int purgeOlderThan(std::int64_t cutoffMs) = 0;
};

}  // namespace orvex::relay
