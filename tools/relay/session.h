#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "key_ring.h"

namespace orvex::relay {

// What the relay knows about the client at the other end of one link. Only
// the relay's event-loop thread touches it.
struct Session {
  // Bound on the ticket sets below; the oldest entries go first.
  static constexpr std::size_t TICKETS_KEPT = 4096;

  // Key pair of the last authentic packet; records for this link are signed
  // with its private key. Points into the relay's KeyRing.
  const ApiKey* key = nullptr;
  // The UID the link is bound to; empty until "bind".
  std::string uid;
  // Packets refused for their API key or signature.
  int refused = 0;

  // A fetch in progress: records of `uid` above `cursor` (only undelivered
  // ones when `undeliveredOnly`) are streamed as the write queue drains.
  bool fetching = false;
  bool undeliveredOnly = true;
  std::int64_t cursor = 0;

  // A record sent live shortly before or while a fetch runs may cross the
  // client's fetch on the wire; the fetch skips those so that nothing
  // arrives twice. An explicit fetch later on still gets them.
  void beginFetch(bool undelivered, std::int64_t after) {
    fetching = true;
    undeliveredOnly = undelivered;
    cursor = after;
    skip_ = std::move(liveSinceFetch_);
    liveSinceFetch_.clear();
  }
  void endFetch() {
    fetching = false;
    skip_.clear();
  }
  void noteLive(std::int64_t ticket) {
    insertCapped(liveSinceFetch_, ticket);
    if (fetching) insertCapped(skip_, ticket);
  }
  bool skippedByFetch(std::int64_t ticket) const { return skip_.count(ticket) != 0; }
  void rebind(const std::string& newUid) {
    uid = newUid;
    endFetch();
    liveSinceFetch_.clear();
  }

 private:
  static void insertCapped(std::set<std::int64_t>& tickets, std::int64_t ticket) {
    tickets.insert(ticket);
    if (tickets.size() > TICKETS_KEPT) tickets.erase(tickets.begin());
  }

  std::set<std::int64_t> liveSinceFetch_;  // sent live since the last fetch began
  std::set<std::int64_t> skip_;            // not to be sent by the running fetch
};

}  // namespace orvex::relay
