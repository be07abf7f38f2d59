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
  // Tickets sent on this link are remembered (the most recent ones) so that a
  // fetch running alongside live delivery does not send a record twice.
  static constexpr std::size_t SENT_TICKETS_KEPT = 4096;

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

  bool wasSent(std::int64_t ticket) const { return sent.count(ticket) != 0; }
  void noteSent(std::int64_t ticket) {
    sent.insert(ticket);
    if (sent.size() > SENT_TICKETS_KEPT) sent.erase(sent.begin());
  }
  void rebind(const std::string& newUid) {
    uid = newUid;
    fetching = false;
    sent.clear();
  }

 private:
  std::set<std::int64_t> sent;
};

}  // namespace orvex::relay
