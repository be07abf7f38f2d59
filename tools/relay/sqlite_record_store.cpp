#include "record_text.h"
#include "schema.h"
#include "sqlite_store.h"
#include "wall_clock.h"

namespace orvex::relay {
namespace {

// Runs before the statements below are prepared, which need the tables.
Database& withSchema(Database& db) {
  prepareSchema(db);
  return db;
}

// Addresses whose last ticket is kept in memory at most (about 150 bytes
// each).
constexpr std::size_t MAX_COUNTED_ADDRESSES = 65536;

}  // namespace

SqliteRecordStore::SqliteRecordStore(Database& db)
    : db_(withSchema(db)),
      lastTicket_(db_,
                  "INSERT INTO tickets (tenant, uid, last, acknowledged) VALUES (?1, ?2, ?3, 0) "
                  "ON CONFLICT (tenant, uid) DO UPDATE SET last = ?3"),
      insert_(db_,
              "INSERT INTO records (tenant, uid, ticket, created, body) VALUES (?1, ?2, ?3, ?4, "
              "?5)"),
      position_(db_, "SELECT last, acknowledged FROM tickets WHERE tenant = ?1 AND uid = ?2"),
      after_(db_,
             "SELECT ticket, body FROM records WHERE tenant = ?1 AND uid = ?2 AND ticket > ?3 "
             "ORDER BY ticket LIMIT ?4"),
      acknowledge_(db_,
                   "UPDATE tickets SET acknowledged = MIN(last, ?3) "
                   "WHERE tenant = ?1 AND uid = ?2 AND acknowledged < MIN(last, ?3)"),
      purge_(db_, "DELETE FROM records WHERE created < ?1"),
      insertKeyed_(db_,
                   "INSERT INTO records (tenant, uid, ticket, created, body, repeat_key) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"),
      keyOf_(db_, "SELECT repeat_key FROM records WHERE tenant = ?1 AND uid = ?2 AND ticket = ?3") {
  loadRepeats();
}

void SqliteRecordStore::loadRepeats() {
  // The keys of the records kept within the window, oldest first, so that
  // a relay that stopped, even without warning, still knows the puts it
  // kept (what a client resends after it reconnects).
  Statement recent(db_,
                   "SELECT tenant, uid, repeat_key, ticket, created FROM records "
                   "WHERE created >= ?1 AND repeat_key IS NOT NULL ORDER BY created");
  Statement::Scope scope(recent);
  recent.bind(1, nowMs() - REPEAT_WINDOW_MS);
  while (recent.step()) {
    const Address address{recent.columnText(0), recent.columnText(1)};
    repeats_.add(repeats_.hashOf(address, recent.columnText(2)), recent.columnInt(3),
                 recent.columnInt(4));
  }
}

bool SqliteRecordStore::keptUnder(const Address& address, std::int64_t ticket,
                                  const std::string& key) {
  Statement::Scope scope(keyOf_);
  keyOf_.bind(1, address.tenant).bind(2, address.uid).bind(3, ticket);
  return keyOf_.step() && keyOf_.columnText(0) == key;
}

std::int64_t SqliteRecordStore::lastTicket(const Address& address) {
  const auto known = lastTickets_.find(address);
  if (known != lastTickets_.end()) return known->second;
  const std::int64_t last = position(address).last;
  lastTickets_.emplace(address, last);
  return last;
}

StoreOutcome SqliteRecordStore::store(const std::vector<NewRecord>& records,
                                      std::int64_t createdMs) {
  StoreOutcome outcome;
  outcome.stored.reserve(records.size());
  const std::int64_t sinceMs = createdMs - REPEAT_WINDOW_MS;
  // Keys kept by this call join the window at once, so that a repeat later
  // in the same call is found too (its record, inside this transaction,
  // confirms it); they are taken back if the transaction does not commit.
  std::size_t added = 0;
  // The tickets this call hands out, per address; they become the counters
  // once the transaction commits.
  std::unordered_map<Address, std::int64_t, AddressHash> last;
  try {
    // A failure anywhere rolls the whole call back, tickets included.
    Transaction transaction(db_);
    for (std::size_t index = 0; index < records.size(); ++index) {
      const NewRecord& record = records[index];
      std::uint64_t hash = 0;
      if (!record.repeatKey.empty()) {
        hash = repeats_.hashOf(record.address, record.repeatKey);
        const std::int64_t first = repeats_.find(hash, sinceMs, [&](std::int64_t ticket) {
          return keptUnder(record.address, ticket, record.repeatKey);
        });
        if (first != 0) {
          outcome.stored.push_back({record.address, {first, std::string()}, index, true});
          continue;
        }
      }
      StoredRecord stored;
      auto counter = last.find(record.address);
      if (counter == last.end())
        counter = last.emplace(record.address, lastTicket(record.address)).first;
      stored.ticket = ++counter->second;
      stored.body = bodyWithTicket(stored.ticket, record.tail);
      // The repeat key goes with the record, in its row, and is purged with
      // it: what the window is rebuilt from after a restart.
      Statement& insert = record.repeatKey.empty() ? insert_ : insertKeyed_;
      Statement::Scope scope(insert);
      insert.bind(1, record.address.tenant)
          .bind(2, record.address.uid)
          .bind(3, stored.ticket)
          .bind(4, createdMs)
          .bind(5, stored.body);
      if (!record.repeatKey.empty()) insert.bind(6, record.repeatKey);
      insert.run();
      if (!record.repeatKey.empty()) {
        repeats_.add(hash, stored.ticket, createdMs);
        ++added;
      }
      outcome.stored.push_back({record.address, std::move(stored), index, false});
    }
    for (const auto& [address, ticket] : last) {
      Statement::Scope scope(lastTicket_);
      lastTicket_.bind(1, address.tenant).bind(2, address.uid).bind(3, ticket);
      lastTicket_.run();
    }
    transaction.commit();
  } catch (...) {
    repeats_.dropNewest(added);
    throw;
  }
  // Bounded like any memory a client's puts can fill: past the bound the
  // counters start afresh from the file.
  if (lastTickets_.size() + last.size() > MAX_COUNTED_ADDRESSES) lastTickets_.clear();
  for (auto& [address, ticket] : last) lastTickets_[address] = ticket;
  return outcome;
}

TicketPosition SqliteRecordStore::position(const Address& address) {
  Statement::Scope scope(position_);
  position_.bind(1, address.tenant).bind(2, address.uid);
  TicketPosition position;
  if (position_.step()) {
    position.last = position_.columnInt(0);
    position.acknowledged = position_.columnInt(1);
  }
  return position;
}

std::vector<StoredRecord> SqliteRecordStore::after(const Address& address, std::int64_t afterTicket,
                                                   std::size_t limit) {
  Statement::Scope scope(after_);
  after_.bind(1, address.tenant)
      .bind(2, address.uid)
      .bind(3, afterTicket)
      .bind(4, static_cast<std::int64_t>(limit));
  std::vector<StoredRecord> records;
  while (after_.step()) records.push_back({after_.columnInt(0), after_.columnText(1)});
  return records;
}

void SqliteRecordStore::acknowledge(const Address& address, std::int64_t ticket) {
  Statement::Scope scope(acknowledge_);
  acknowledge_.bind(1, address.tenant).bind(2, address.uid).bind(3, ticket);
  acknowledge_.run();
}

int SqliteRecordStore::purgeOlderThan(std::int64_t cutoffMs) {
  Statement::Scope scope(purge_);
  purge_.bind(1, cutoffMs);
  purge_.run();
  return db_.changes();
}

}  // namespace orvex::relay
