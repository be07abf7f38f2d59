/*
 * Stores and reads records on a SQL database, with one ticket counter and acknowledged mark per
 * tenant and UID in a tickets table and the records themselves in a records table. The constructor
 * sets up the schema and then prepares one statement per operation, and each method reuses its
 * statement inside a Statement::Scope, binding the tenant and UID before stepping it.
 */
#include "record_store.h"

#include "schema.h"

namespace orvex::relay {
namespace {

// Runs before the statements below are prepared, which need the tables.
Database& withSchema(Database& db) {
  prepareSchema(db);
  return db;
}

}  // namespace

RecordStore::RecordStore(Database& db)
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
      purge_(db_, "DELETE FROM records WHERE created < ?1") {}

// The upsert starts a new address at ticket 1 with nothing acknowledged and otherwise adds one to
// last; RETURNING gives the new value, so the third call for one tenant and UID yields 3.
std::int64_t RecordStore::nextTicket(const Address& address) {
  Statement::Scope scope(nextTicket_);
  nextTicket_.bind(1, address.tenant).bind(2, address.uid);
  if (!nextTicket_.step()) throw StoreError("no ticket returned for " + address.uid);
  const std::int64_t ticket = nextTicket_.columnInt(0);
  nextTicket_.run();
  return ticket;
}

void RecordStore::insert(const Address& address, std::int64_t ticket, const std::string& body,
                         std::int64_t createdMs) {
  Statement::Scope scope(insert_);
  insert_.bind(1, address.tenant)
      .bind(2, address.uid)
      .bind(3, ticket)
      .bind(4, createdMs)
      .bind(5, body);
  insert_.run();
}

TicketPosition RecordStore::position(const Address& address) {
  Statement::Scope scope(position_);
  position_.bind(1, address.tenant).bind(2, address.uid);
  TicketPosition position;
  // An address with no tickets row keeps the zero defaults, last 0 and acknowledged 0.
  if (position_.step()) {
    position.last = position_.columnInt(0);
    position.acknowledged = position_.columnInt(1);
  }
  return position;
}

std::vector<StoredRecord> RecordStore::after(const Address& address, std::int64_t afterTicket,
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

void RecordStore::acknowledge(const Address& address, std::int64_t ticket) {
  Statement::Scope scope(acknowledge_);
  // The UPDATE clamps to last and only ever raises the mark: with last 7, acknowledging 10 stores
  // 7, and a later acknowledge of 5 changes nothing.
  acknowledge_.bind(1, address.tenant).bind(2, address.uid).bind(3, ticket);
  acknowledge_.run();
}

int RecordStore::purgeOlderThan(std::int64_t cutoffMs) {
  Statement::Scope scope(purge_);
  purge_.bind(1, cutoffMs);
  purge_.run();
  return db_.changes();
}

}  // namespace orvex::relay
