/*
 * Keeps units, their group links and their push registrations in SQLite through statements
 * prepared once, at construction. Each method binds its values inside a Statement::Scope and runs
 * one statement, except remove, which runs three in one transaction. Whether anything was affected
 * is read from Database::changes right after the statement ran.
 */
#include "schema.h"
#include "sqlite_store.h"
#include "wall_clock.h"

namespace orvex::relay {
namespace {

// Runs while db_, the first member, is initialised, so the tables exist before the statement
// members below are prepared against them.
Database& withSchema(Database& db) {
  prepareSchema(db);
  return db;
}

}  // namespace

// Every statement is prepared here; a missing table or a failing SQL text throws StoreError from
// the Statement constructor.
SqliteUnitStore::SqliteUnitStore(Database& db)
    : db_(withSchema(db)),
      add_(db_,
           "INSERT INTO units (tenant, uid, created) VALUES (?1, ?2, ?3) "
           "ON CONFLICT (tenant, uid) DO NOTHING"),
      removeUnit_(db_, "DELETE FROM units WHERE tenant = ?1 AND uid = ?2"),
      removeGroups_(db_,
                    "DELETE FROM unit_groups WHERE tenant = ?1 AND (member = ?2 OR parent = ?2)"),
      removePush_(db_, "DELETE FROM push_registrations WHERE tenant = ?1 AND uid = ?2"),
      exists_(db_,
              "SELECT EXISTS (SELECT 1 FROM units WHERE tenant = ?1 AND uid = ?2) "
              "OR EXISTS (SELECT 1 FROM unit_groups WHERE tenant = ?1 AND parent = ?2) "
              "OR EXISTS (SELECT 1 FROM unit_groups WHERE tenant = ?1 AND member = ?2)"),
      group_(db_,
             "INSERT INTO unit_groups (tenant, parent, member) VALUES (?1, ?2, ?3) "
             "ON CONFLICT DO NOTHING"),
      ungroup_(db_, "DELETE FROM unit_groups WHERE tenant = ?1 AND parent = ?2 AND member = ?3"),
      members_(db_,
               "SELECT member FROM unit_groups WHERE tenant = ?1 AND parent = ?2 ORDER BY rowid"),
      registerPush_(db_,
                    "INSERT INTO push_registrations (tenant, uid, push_id, debug, created) "
                    "VALUES (?1, ?2, ?3, ?4, ?5) "
                    "ON CONFLICT (tenant, uid, push_id) DO UPDATE SET debug = excluded.debug") {}

void SqliteUnitStore::add(const std::string& tenant, const std::string& uid) {
  Statement::Scope scope(add_);
  // DO NOTHING keeps the created time of the first add when the same unit is added again.
  add_.bind(1, tenant).bind(2, uid).bind(3, nowMs());
  add_.run();
}

bool SqliteUnitStore::remove(const std::string& tenant, const std::string& uid) {
  Transaction transaction(db_);
  int removed = 0;
  // The three deletes take the unit row, its group links in either role, then its push
  // registrations; changes is added up after each, so a unit known only through a group link still
  // counts as removed (for example 0 + 2 + 0 = 2, true).
  for (Statement* statement : {&removeUnit_, &removeGroups_, &removePush_}) {
    Statement::Scope scope(*statement);
    statement->bind(1, tenant).bind(2, uid);
    statement->run();
    removed += db_.changes();
  }
  // If any of the deletes throws, the Transaction destructor rolls all three back.
  transaction.commit();
  return removed > 0;
}

bool SqliteUnitStore::exists(const std::string& tenant, const std::string& uid) {
  Statement::Scope scope(exists_);
  exists_.bind(1, tenant).bind(2, uid);
  // Each EXISTS yields 0 or 1; a uid counts as existing when it has a unit row or appears as a
  // parent or a member in any group link.
  return exists_.step() && exists_.columnInt(0) != 0;
}

void SqliteUnitStore::group(const std::string& tenant, const std::string& member,
                            const std::string& parent) {
  Statement::Scope scope(group_);
  // parent is bound as ?2 and member as ?3, matching the column order of the SQL rather than the
  // order of this method's parameters.
  group_.bind(1, tenant).bind(2, parent).bind(3, member);
  group_.run();
}

bool SqliteUnitStore::ungroup(const std::string& tenant, const std::string& member,
                              const std::string& parent) {
  Statement::Scope scope(ungroup_);
  ungroup_.bind(1, tenant).bind(2, parent).bind(3, member);
  ungroup_.run();
  // changes reads the delete just run: 0 when no such link was there.
  return db_.changes() > 0;
}

std::vector<std::string> SqliteUnitStore::members(const std::string& tenant,
                                                  const std::string& parent) {
  Statement::Scope scope(members_);
  // ORDER BY rowid returns the members in the order they were grouped.
  members_.bind(1, tenant).bind(2, parent);
  std::vector<std::string> result;
  while (members_.step()) result.push_back(members_.columnText(0));
  return result;
}

void SqliteUnitStore::registerPush(const std::string& tenant, const std::string& uid,
                                   const std::string& pushId, bool debug) {
  Statement::Scope scope(registerPush_);
  // debug is stored as 1 or 0 since only text and integer binds exist; on a repeat registration
  // only debug changes, the first created time stays.
  registerPush_.bind(1, tenant)
      .bind(2, uid)
      .bind(3, pushId)
      .bind(4, std::int64_t{debug ? 1 : 0})
      .bind(5, nowMs());
  registerPush_.run();
}

}  // namespace orvex::relay
