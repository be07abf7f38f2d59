#include "record_text.h"
#include "schema.h"
#include "sqlite_store.h"

namespace orvex::relay {
namespace {

// Runs before the statements below are prepared, which need the tables.
Database& withSchema(Database& db) {
  prepareSchema(db);
  return db;
}

}  // namespace

SqliteRecordStore::SqliteRecordStore(Database& db)
    : db_(withSchema(db)),
      nextTicket_(db_,
                  "INSERT INTO tickets (tenant, uid, last, acknowledged) VALUES (?1, ?2, 1, 0) "
                  "ON CONFLICT (tenant, uid) DO UPDATE SET last = last + 1 RETURNING last"),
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
      findRepeat_(db_,
                  "SELECT ticket, created FROM records WHERE tenant = ?1 AND uid = ?2 AND "
                  "repeat_key = ?3"),
      forgetRepeat_(db_,
                    "UPDATE records SET repeat_key = NULL WHERE tenant = ?1 AND uid = ?2 AND "
                    "repeat_key = ?3") {}

std::optional<std::int64_t> SqliteRecordStore::repeatOf(const Address& address,
                                                        const std::string& key,
                                                        std::int64_t sinceMs) {
  std::optional<std::int64_t> ticket;
  bool expired = false;
  {
    Statement::Scope scope(findRepeat_);
    findRepeat_.bind(1, address.tenant).bind(2, address.uid).bind(3, key);
    if (!findRepeat_.step()) return std::nullopt;
    if (findRepeat_.columnInt(1) >= sinceMs) {
      ticket = findRepeat_.columnInt(0);
    } else {
      expired = true;
    }
  }
  if (expired) {
    // Out of the window: the key is free for the put that comes now.
    Statement::Scope scope(forgetRepeat_);
    forgetRepeat_.bind(1, address.tenant).bind(2, address.uid).bind(3, key);
    forgetRepeat_.run();
  }
  return ticket;
}

std::int64_t SqliteRecordStore::nextTicket(const Address& address) {
  Statement::Scope scope(nextTicket_);
  nextTicket_.bind(1, address.tenant).bind(2, address.uid);
  if (!nextTicket_.step()) throw StoreError("no ticket returned for " + address.uid);
  const std::int64_t ticket = nextTicket_.columnInt(0);
  nextTicket_.run();
  return ticket;
}

StoreOutcome SqliteRecordStore::store(const std::vector<NewRecord>& records,
                                      std::int64_t createdMs) {
  StoreOutcome outcome;
  outcome.stored.reserve(records.size());
  // A failure anywhere rolls the whole call back, tickets included.
  Transaction transaction(db_);
  for (std::size_t index = 0; index < records.size(); ++index) {
    const NewRecord& record = records[index];
    if (!record.repeatKey.empty()) {
      if (const auto first =
              repeatOf(record.address, record.repeatKey, createdMs - REPEAT_WINDOW_MS)) {
        outcome.stored.push_back({record.address, {*first, std::string()}, index, true});
        continue;
      }
    }
    StoredRecord stored;
    stored.ticket = nextTicket(record.address);
    stored.body = bodyWithTicket(stored.ticket, record.tail);
    // The repeat key goes with the record, in its row: one index more to
    // write, and it is purged with the record.
    Statement& insert = record.repeatKey.empty() ? insert_ : insertKeyed_;
    Statement::Scope scope(insert);
    insert.bind(1, record.address.tenant)
        .bind(2, record.address.uid)
        .bind(3, stored.ticket)
        .bind(4, createdMs)
        .bind(5, stored.body);
    if (!record.repeatKey.empty()) insert.bind(6, record.repeatKey);
    insert.run();
    outcome.stored.push_back({record.address, std::move(stored), index, false});
  }
  transaction.commit();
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
