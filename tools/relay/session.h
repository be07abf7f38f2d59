#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "address.h"
#include "key_ring.h"

namespace orvex::relay {

// What the relay knows about the client at the other end of one link. Only
// the relay's event-loop thread touches it.
//
// Delivery on a link: nothing is sent for the bound UID until the link's
// first fetch, which sets where its stream starts. From then on the link
// gets every record of the UID above `cursor` exactly once, in ticket order:
// the backlog from the store first, live records behind it. Later fetches
// never rewind the stream (they may only skip it ahead), so what a link has
// sent is never sent on it again.
struct Session {
  // Key pair of the link, fixed by its first authentic packet: the link's
  // tenant, and the key every record for it is signed with. Points into the
  // relay's KeyRing.
  const ApiKey* key = nullptr;
  // The UID the link is bound to; empty until "bind".
  std::string uid;
  // Packets refused for their API key or signature.
  int refused = 0;

  // The first fetch has come: the link's stream runs.
  bool streaming = false;
  // Highest ticket sent (or skipped at a fetch's request) on this link.
  std::int64_t cursor = 0;
  // The store may hold records above `cursor` that have not gone out: they
  // are read from the store as the link's write queue drains.
  bool backlog = false;

  // The first acknowledged put of this link that the store failed on, and
  // when: until the client sends it again (or for a few seconds), the
  // link's later acknowledged puts are not kept either, so that those in
  // flight cannot overtake it.
  std::string failedPutId;
  std::chrono::steady_clock::time_point failedAt{};

  bool bound() const { return key != nullptr && !uid.empty(); }
  Address address() const { return {key != nullptr ? key->publicKey : std::string(), uid}; }

  void rebind(const std::string& newUid) {
    uid = newUid;
    streaming = false;
    cursor = 0;
    backlog = false;
  }
};

}  // namespace orvex::relay
