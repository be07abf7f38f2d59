/*
 * Keeps units, group subscriptions and push registrations in three SQLite tables and answers
 * queries over them. The constructor creates the schema first, then prepares one statement per
 * operation. Each method binds its arguments inside a Statement::Scope and runs that shared
 * statement, reading row counts from db_.changes() where it reports success.
 */
#include "unit_store.h"

#include <chrono>

namespace orvex::relay {
namespace {

// The schema statements are idempotent, so this runs on every construction. Returning the same
// database lets it run in the initializer list, before any statement is prepared against these
// tables.
Database& withSchema(Database& db) {
  db.execute(
      "CREATE TABLE IF NOT EXISTS units ("
      "  uid TEXT PRIMARY KEY,"
      "  created INTEGER NOT NULL"
      ") WITHOUT ROWID;"
      "CREATE TABLE IF NOT EXISTS unit_groups ("
      "  parent TEXT NOT NULL,"
      "  member TEXT NOT NULL,"
      "  UNIQUE (parent, member)"
      ");"
      "CREATE INDEX IF NOT EXISTS unit_groups_by_member ON unit_groups (member);"
      "CREATE TABLE IF NOT EXISTS push_registrations ("
      "  uid TEXT NOT NULL,"
      "  push_id TEXT NOT NULL,"
      "  debug INTEGER NOT NULL,"
      "  created INTEGER NOT NULL,"
      "  PRIMARY KEY (uid, push_id)"
      ") WITHOUT ROWID;");
  return db;
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

UnitStore::UnitStore(Database& db)
    : db_(withSchema(db)),
      add_(db_, "INSERT INTO units (uid, created) VALUES (?1, ?2) ON CONFLICT (uid) DO NOTHING"),
      removeUnit_(db_, "DELETE FROM units WHERE uid = ?1"),
      removeGroups_(db_, "DELETE FROM unit_groups WHERE member = ?1 OR parent = ?1"),
      removePush_(db_, "DELETE FROM push_registrations WHERE uid = ?1"),
      exists_(db_,
              "SELECT EXISTS (SELECT 1 FROM units WHERE uid = ?1) "
              "OR EXISTS (SELECT 1 FROM unit_groups WHERE parent = ?1 OR member = ?1)"),
      group_(db_,
             "INSERT INTO unit_groups (parent, member) VALUES (?1, ?2) ON CONFLICT DO NOTHING"),
      ungroup_(db_, "DELETE FROM unit_groups WHERE parent = ?1 AND member = ?2"),
      members_(db_, "SELECT member FROM unit_groups WHERE parent = ?1 ORDER BY rowid"),
      registerPush_(
          db_,
          "INSERT INTO push_registrations (uid, push_id, debug, created) VALUES (?1, ?2, ?3, ?4) "
          "ON CONFLICT (uid, push_id) DO UPDATE SET debug = excluded.debug") {}

// A repeated add hits the conflict clause and does nothing, so the first creation time stays.
void UnitStore::add(const std::string& uid) {
  Statement::Scope scope(add_);
  add_.bind(1, uid).bind(2, nowMs());
  add_.run();
}

bool UnitStore::remove(const std::string& uid) {
  Transaction transaction(db_);
  int removed = 0;
  // The three deletes run in one transaction, and their change counts add up. For example, a unit
  // that only parents two members gives 0 + 2 + 0 = 2, which returns true.
  for (Statement* statement : {&removeUnit_, &removeGroups_, &removePush_}) {
    Statement::Scope scope(*statement);
    statement->bind(1, uid);
    statement->run();
    // This is read right after each run, because it counts only the latest statement.
    removed += db_.changes();
  }
  transaction.commit();
  return removed > 0;
}

bool UnitStore::exists(const std::string& uid) {
  Statement::Scope scope(exists_);
  exists_.bind(1, uid);
  // EXISTS always yields one row; a failed step is treated as absent.
  return exists_.step() && exists_.columnInt(0) != 0;
}

void UnitStore::group(const std::string& member, const std::string& parent) {
  Statement::Scope scope(group_);
  // The method takes the member first, but the SQL binds the parent to ?1.
  group_.bind(1, parent).bind(2, member);
  group_.run();
}

bool UnitStore::ungroup(const std::string& member, const std::string& parent) {
  Statement::Scope scope(ungroup_);
  ungroup_.bind(1, parent).bind(2, member);
  ungroup_.run();
  return db_.changes() > 0;
}

std::vector<std::string> UnitStore::members(const std::string& parent) {
  Statement::Scope scope(members_);
  members_.bind(1, parent);
  std::vector<std::string> result;
  while (members_.step()) result.push_back(members_.columnText(0));
  return result;
}

void UnitStore::registerPush(const std::string& uid, const std::string& pushId, bool debug) {
  Statement::Scope scope(registerPush_);
  // Registering the same uid and push id again updates only debug and keeps the original creation
  // time.
  registerPush_.bind(1, uid).bind(2, pushId).bind(3, std::int64_t{debug ? 1 : 0}).bind(4, nowMs());
  registerPush_.run();
}

}  // namespace orvex::relay
