#include "record_store.h"

namespace orvex::relay {
namespace {

// Runs before the statements below are prepared, which need the tables.
Database& withSchema(Database& db) {
  db.execute(
      "CREATE TABLE IF NOT EXISTS tickets ("
      "  uid TEXT PRIMARY KEY,"
      "  last INTEGER NOT NULL"
      ") WITHOUT ROWID;"
      "CREATE TABLE IF NOT EXISTS records ("
      "  uid TEXT NOT NULL,"
      "  ticket INTEGER NOT NULL,"
      "  created INTEGER NOT NULL,"
      "  delivered INTEGER NOT NULL DEFAULT 0,"
      "  body TEXT NOT NULL,"
      "  PRIMARY KEY (uid, ticket)"
      ") WITHOUT ROWID;"
      "CREATE INDEX IF NOT EXISTS records_by_age ON records (created);");
  return db;
}

}  // namespace

RecordStore::RecordStore(Database& db)
    : db_(withSchema(db)),
      nextTicket_(db_,
                  "INSERT INTO tickets (uid, last) VALUES (?1, 1) "
                  "ON CONFLICT (uid) DO UPDATE SET last = last + 1 RETURNING last"),
      insert_(db_, "INSERT INTO records (uid, ticket, created, body) VALUES (?1, ?2, ?3, ?4)"),
      after_(db_,
             "SELECT ticket, body FROM records WHERE uid = ?1 AND ticket > ?2 AND (?3 = 0 OR "
             "delivered = 0) "
             "ORDER BY ticket LIMIT ?4"),
      markDelivered_(
          db_, "UPDATE records SET delivered = 1 WHERE uid = ?1 AND ticket = ?2 AND delivered = 0"),
      purge_(db_, "DELETE FROM records WHERE created < ?1") {}

std::int64_t RecordStore::nextTicket(const std::string& uid) {
  Statement::Scope scope(nextTicket_);
  nextTicket_.bind(1, uid);
  if (!nextTicket_.step()) throw StoreError("no ticket returned for " + uid);
  const std::int64_t ticket = nextTicket_.columnInt(0);
  nextTicket_.run();
  return ticket;
}

void RecordStore::insert(const std::string& uid, std::int64_t ticket, const std::string& body,
                         std::int64_t createdMs) {
  Statement::Scope scope(insert_);
  insert_.bind(1, uid).bind(2, ticket).bind(3, createdMs).bind(4, body);
  insert_.run();
}

std::vector<StoredRecord> RecordStore::after(const std::string& uid, std::int64_t afterTicket,
                                             bool undeliveredOnly, std::size_t limit) {
  Statement::Scope scope(after_);
  after_.bind(1, uid)
      .bind(2, afterTicket)
      .bind(3, std::int64_t{undeliveredOnly ? 1 : 0})
      .bind(4, static_cast<std::int64_t>(limit));
  std::vector<StoredRecord> records;
  while (after_.step()) records.push_back({after_.columnInt(0), after_.columnText(1)});
  return records;
}

void RecordStore::markDelivered(const std::string& uid, std::int64_t ticket) {
  Statement::Scope scope(markDelivered_);
  markDelivered_.bind(1, uid).bind(2, ticket);
  markDelivered_.run();
}

int RecordStore::purgeOlderThan(std::int64_t cutoffMs) {
  Statement::Scope scope(purge_);
  purge_.bind(1, cutoffMs);
  purge_.run();
  return db_.changes();
}

}  // namespace orvex::relay
