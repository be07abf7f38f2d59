#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "record_store.h"
#include "sqlite_db.h"
#include "unit_store.h"

namespace orvex::relay {

// The records in one SQLite file (the layout of prepareSchema()). A call to
// store() is one transaction: all of it is kept or none.
class SqliteRecordStore final : public RecordStore {
 public:
  explicit SqliteRecordStore(Database& db);

  StoreOutcome store(const std::vector<NewRecord>& records, std::int64_t createdMs) override;
  TicketPosition position(const Address& address) override;
  std::vector<StoredRecord> after(const Address& address, std::int64_t afterTicket,
                                  std::size_t limit) override;
  void acknowledge(const Address& address, std::int64_t ticket) override;
  int purgeOlderThan(std::int64_t cutoffMs) override;

 private:
  std::int64_t nextTicket(const Address& address);
  // The ticket of the record kept under `key` for `address` since
  // `sinceMs`, if any; a key kept before then is forgotten.
  std::optional<std::int64_t> repeatOf(const Address& address, const std::string& key,
                                       std::int64_t sinceMs);

  Database& db_;
  Statement nextTicket_;
  Statement insert_;
  Statement position_;
  Statement after_;
  Statement acknowledge_;
  Statement purge_;
  Statement insertKeyed_;
  Statement findRepeat_;
  Statement forgetRepeat_;
};

// The units in one SQLite file (the layout of prepareSchema()).
class SqliteUnitStore final : public UnitStore {
 public:
  explicit SqliteUnitStore(Database& db);

  void add(const std::string& tenant, const std::string& uid) override;
  bool remove(const std::string& tenant, const std::string& uid) override;
  bool exists(const std::string& tenant, const std::string& uid) override;
  void group(const std::string& tenant, const std::string& member,
             const std::string& parent) override;
  bool ungroup(const std::string& tenant, const std::string& member,
               const std::string& parent) override;
  std::vector<std::string> members(const std::string& tenant, const std::string& parent) override;
  void registerPush(const std::string& tenant, const std::string& uid, const std::string& pushId,
                    bool debug) override;

 private:
  Database& db_;
  Statement add_;
  Statement removeUnit_;
  Statement removeGroups_;
  Statement removePush_;
  Statement exists_;
  Statement group_;
  Statement ungroup_;
  Statement members_;
  Statement registerPush_;
};

}  // namespace orvex::relay
