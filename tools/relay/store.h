#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "record_store.h"
#include "unit_store.h"

namespace orvex::relay {

// Keeps the records of other relay nodes flowing to this one while it is
// held; dropping it stops the flow (and joins whatever thread it runs on).
class RecordFeed {
 public:
  virtual ~RecordFeed() = default;
};

// Where a feed hands what it hears, on the relay's event loop.
struct FeedHandler {
  // A record another node stored.
  std::function<void(const Address&, const StoredRecord&)> record;
  // The feed was cut and runs again (also when it first starts): records
  // may have been missed meanwhile.
  std::function<void()> resumed;
};

// The relay's state: records and units, in one place. The relay's logic
// sees only RecordStore and UnitStore and does not know which store it runs
// on.
class Store {
 public:
  virtual ~Store() = default;

  virtual RecordStore& records() = 0;
  virtual UnitStore& units() = 0;
  // Starts handing the records that other nodes store to `handler`, posted
  // to `executor`. Nothing for a store that only one node uses.
  virtual std::unique_ptr<RecordFeed> follow(boost::asio::any_io_executor executor,
                                             FeedHandler handler) {
    (void)executor;
    (void)handler;
    return nullptr;
  }
  // Where the state lives, for the log.
  virtual std::string describe() const = 0;
};

// The SQLite file "relay.db" in `dataDir` (created when missing): one node.
std::unique_ptr<Store> openSqliteStore(const std::string& dataDir);

}  // namespace orvex::relay
