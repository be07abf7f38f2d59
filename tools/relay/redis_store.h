#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "relay_options.h"
#include "store.h"

namespace orvex::relay {

// The relay's state in Redis, shared by any number of relay nodes.
//
// Keys are named after the tenant (the public API key of the pair that owns
// them) and the UID, and every key of one UID carries the hash tag
// {TENANT:UID}, so they share a hash slot and each script below touches one
// slot only (as Redis Cluster requires):
//   kova:{T:U}:tickets   hash: "last" ticket handed out, "acked" ticket
//   kova:{T:U}:records   sorted set by ticket of "TICKET:CREATED_MS:TAIL"
//   kova:{T:U}:unit      the unit's registration (its creation time)
//   kova:{T:U}:members   sorted set of the members grouped under U, scored
//                        by subscription order (counter kova:{T:U}:memberseq)
//   kova:{T:U}:parents   set of the units U is grouped under
//   kova:{T:U}:push      hash: push id -> debug flag
//   kova:{T:U}:repeats   hash: repeat key of a kept put -> its ticket
//   kova:{T:U}:repeatages sorted set of those keys by creation time, trimmed
//                        to the repeat window (see RecordStore::store())
// Tenants are 32 characters, so TENANT:UID never reads two ways.
//
// A record is ticketed, kept and published in one script: the ticket
// counter, the record and the announcement move together, so a reader that
// sees ticket n finds every record below it, and every node hears a UID's
// records in ticket order. Records older than the retention time are
// trimmed from the oldest end whenever a UID is written or read, and the
// records of a UID that gets nothing for that long expire whole; tickets
// never expire, so they are never reused.
//
// Announcements go to one channel per database, "kova:records:DB", as
// "NODE TENANT UID TICKET TAIL"; a node skips its own.
//
// Commands run synchronously on the relay's event-loop thread over one
// connection (with a time limit), as the SQLite store's calls do; a turn's
// puts go out as one pipeline. The feed listens on a thread of its own and
// posts what it hears into the event loop. A connection that fails is
// dropped, and the next call connects anew (at most every RETRY_PAUSE), so
// the relay answers failures while Redis is away and works again once it is
// back.
std::unique_ptr<Store> openRedisStore(const RedisEndpoint& endpoint,
                                      std::chrono::seconds retention);

}  // namespace orvex::relay
