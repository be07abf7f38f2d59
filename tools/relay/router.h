#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "link.h"
#include "orvex/values.h"
#include "record_store.h"
#include "unit_store.h"

namespace orvex::relay {

// Stores what is put to a UID and hands it to the links bound to that UID.
// Every record gets the next ticket of its UID and is stored before it is
// sent, so that a UID without a link, or one whose link drops, gets it at its
// next fetch. A record counts as received once a link has written it.
// Runs on the relay's event-loop thread only.
class Router {
 public:
  // Records fetched from the store per step of a fetch.
  static constexpr std::size_t FETCH_BATCH = 64;

  // Runs a task later on the event-loop thread.
  using Defer = std::function<void(std::function<void()>)>;

  // `defer` lets the router gather the "received" marks of one loop turn
  // into a single transaction.
  Router(RecordStore& records, UnitStore& units, Defer defer);

  // Binds the link to `uid`; a link is bound to at most one UID at a time.
  void bind(const std::shared_ptr<Link>& link, const std::string& uid);
  // Forgets the link (called when it closes).
  void unbind(Link& link);

  // Stores the put `command` for `target` and for every member grouped
  // under it, adding each recipient's "ticket", and sends each copy to the
  // recipient's links. Throws std::length_error, storing nothing, when a
  // copy would not fit a packet.
  void put(const Values& command, const std::string& target);

  // Starts sending the link's stored records: those above `afterTicket`, or,
  // with `undeliveredOnly`, those no link of its UID has received. Records
  // go out as the link's write queue drains, so a long backlog never
  // overfills it.
  void startFetch(const std::shared_ptr<Link>& link, bool undeliveredOnly,
                  std::int64_t afterTicket);

 private:
  void send(const std::shared_ptr<Link>& link, const std::string& uid, const StoredRecord& record);
  void sendLive(const std::shared_ptr<Link>& link, const std::string& uid,
                const StoredRecord& record);
  void pump(const std::shared_ptr<Link>& link);
  void markDelivered(const std::string& uid, std::int64_t ticket);
  void flushDelivered();

  RecordStore& records_;
  UnitStore& units_;
  Defer defer_;
  std::vector<std::pair<std::string, std::int64_t>> delivered_;  // marks not yet stored
  bool flushPending_ = false;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Link>>> bound_;
};

}  // namespace orvex::relay
