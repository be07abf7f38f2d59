#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "record_store.h"
#include "repeat_window.h"
#include "sqlite_db.h"
#include "unit_store.h"

namespace orvex::relay {

// The records in one SQLite file (the layout of prepareSchema()). A call to
// store() is one transaction: all of it is kept or none. One relay process
// owns the file, so the last ticket of each address is counted in memory
// (read from the file the first time an address is used) and written to
// the file once per address and call, in the same transaction as the
// records: the file stays the record, the counter saves a statement per
// record.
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
  // The last ticket handed out to `address` as the file holds it (0 for
  // none), counted in memory from then on.
  std::int64_t lastTicket(const Address& address);
  // Fills the repeat window from the records kept within it.
  void loadRepeats();
  // Whether the record of `address` under `ticket` was kept with `key`.
  bool keptUnder(const Address& address, std::int64_t ticket, const std::string& key);

  Database& db_;
  Statement lastTicket_;
  Statement insert_;
  Statement position_;
  Statement after_;
  Statement acknowledge_;
  Statement purge_;
  Statement insertKeyed_;
  Statement keyOf_;
  // The last ticket of each address used so far, as committed.
  std::unordered_map<Address, std::int64_t, AddressHash> lastTickets_;
  // The repeat keys of the acknowledged puts kept lately (see
  // RecordStore::store()): the records hold them, the window finds them.
  RepeatWindow repeats_;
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
