/*
 * Implements record storage on the shared Connection. store() groups records by address and runs
 * the store script once per address in a single pipeline; after() reads a ticket range through a
 * script that trims expired records first; position() and acknowledge() read and raise the
 * per-address counters. Records live in a sorted set scored by ticket, each member being
 * "TICKET:CREATED:TAIL", and full bodies are rebuilt with bodyWithTicket() whenever one is handed
 * out.
 */
#include <charconv>
#include <map>
#include <string_view>
#include <utility>

#include "record_text.h"
#include "redis_parts.h"
#include "relay_log.h"

namespace orvex::relay::redis {
namespace {

// "TICKET:CREATED:TAIL" as kept in a records set.
bool parseMember(const redisReply* member, StoredRecord& record) {
  // The ticket is the text before the first colon; the creation time between the colons is
  // skipped; the body is rebuilt from everything after the second colon. "12:5000:XYZ" gives
  // ticket 12 and tail "XYZ".
  if (member->type != REDIS_REPLY_STRING) return false;
  const std::string_view textView(member->str, member->len);
  const auto first = textView.find(':');
  if (first == std::string_view::npos) return false;
  const auto second = textView.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  auto [ptr, ec] = std::from_chars(textView.data(), textView.data() + first, record.ticket);
  if (ec != std::errc() || ptr != textView.data() + first) return false;
  record.body = bodyWithTicket(record.ticket, std::string(textView.substr(second + 1)));
  return true;
}

}  // namespace

RedisRecordStore::RedisRecordStore(Connection& connection, std::string node,
                                   std::chrono::seconds retention)
    : connection_(connection),
      node_(std::move(node)),
      channel_(channelOf(connection.endpoint())),
      retentionMs_(std::chrono::duration_cast<std::chrono::milliseconds>(retention).count()) {}

StoreOutcome RedisRecordStore::store(const std::vector<NewRecord>& records,
                                     std::int64_t createdMs) {
  // One script per address (each touches one hash slot), all in one
  // pipeline. Addresses keep the order of their first record.
  std::vector<Address> addresses;
  // Maps each (tenant, uid) to its place in `addresses`. Records for A, B, A give addresses [A, B]
  // and tails [[0, 2], [1]].
  std::map<std::pair<std::string, std::string>, std::size_t> index;
  std::vector<std::vector<std::size_t>> tails;  // indexes into records
  for (std::size_t n = 0; n < records.size(); ++n) {
    const NewRecord& record = records[n];
    const auto [it, fresh] = index.try_emplace(
        std::make_pair(record.address.tenant, record.address.uid), addresses.size());
    if (fresh) {
      addresses.push_back(record.address);
      tails.emplace_back();
    }
    tails[it->second].push_back(n);
  }
  // Computed once, so every address in the batch shares the same creation time and cutoffs.
  const std::string created = std::to_string(createdMs);
  const std::string cutoff = std::to_string(createdMs - retentionMs_);
  const std::string retention = std::to_string(retentionMs_);
  const std::string repeatCutoff = std::to_string(createdMs - REPEAT_WINDOW_MS);
  const std::string repeatCount = std::to_string(REPEAT_WINDOW_PUTS);
  const std::string repeatWindow = std::to_string(REPEAT_WINDOW_MS);
  std::vector<Command> commands;
  commands.reserve(addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    // The order must match the script's ARGV: ten fixed values, then a (repeat key, tail) pair per
    // record, read from index 11.
    std::vector<std::string> args{channel_,    node_,       addresses[i].tenant, addresses[i].uid,
                                  created,     cutoff,      retention,           repeatCutoff,
                                  repeatCount, repeatWindow};
    for (const std::size_t n : tails[i]) {
      args.push_back(records[n].repeatKey);
      args.push_back(records[n].tail);
    }
    commands.push_back(
        connection_.script(kStore,
                           {keyOf(addresses[i], "tickets"), keyOf(addresses[i], "records"),
                            keyOf(addresses[i], "repeats"), keyOf(addresses[i], "repeatages")},
                           std::move(args)));
  }
  // Should the connection break midway, some scripts may have run: what
  // they kept is found by the next fetch, and by every node's links once
  // the feed resumes.
  const std::vector<Reply> replies = connection_.run(commands);
  StoreOutcome outcome;
  outcome.stored.reserve(records.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const redisReply* reply = replies[i].get();
    // A reply of the wrong shape, such as an error, marks only this address as failed; the rest of
    // the batch is still reported.
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements != tails[i].size()) {
      logLine(Severity::kError, "Redis refused records: " + text(reply));
      outcome.complete = false;
      continue;
    }
    for (std::size_t j = 0; j < reply->elements; ++j) {
      const std::size_t n = tails[i][j];
      StoredRecord stored;
      stored.ticket = number(reply->element[j]);
      // A negative ticket marks a repeat: -5 means the record was already kept as ticket 5, so no
      // body is composed and the flag is true.
      if (stored.ticket < 0) {
        stored.ticket = -stored.ticket;
        outcome.stored.push_back({addresses[i], std::move(stored), n, true});
        continue;
      }
      // The body comes from the tail that was sent, so nothing needs to be read back.
      stored.body = bodyWithTicket(stored.ticket, records[n].tail);
      outcome.stored.push_back({addresses[i], std::move(stored), n, false});
    }
  }
  return outcome;
}

TicketPosition RedisRecordStore::position(const Address& address) {
  // Fields never set come back nil, which number() reads as 0, so an unknown address gives {0, 0};
  // read-only, it may be retried once.
  const Reply reply = connection_.run({"HMGET", keyOf(address, "tickets"), "last", "acked"}, true);
  const redisReply* fields = checked(reply);
  if (fields->type != REDIS_REPLY_ARRAY || fields->elements != 2)
    throw StoreError("Redis gave a malformed ticket position");
  return {number(fields->element[0]), number(fields->element[1])};
}

std::vector<StoredRecord> RedisRecordStore::after(const Address& address, std::int64_t afterTicket,
                                                  std::size_t limit) {
  // The script trims expired records before reading, and "(" makes the range exclusive: with
  // tickets 4 to 9, afterTicket 5 and limit 2 give tickets 6 and 7.
  const Reply reply =
      connection_.run(connection_.script(kAfter, {keyOf(address, "records")},
                                         {std::to_string(afterTicket), std::to_string(limit),
                                          std::to_string(nowMs() - retentionMs_)}),
                      true);
  const redisReply* members = checked(reply);
  if (members->type != REDIS_REPLY_ARRAY) throw StoreError("Redis gave malformed records");
  std::vector<StoredRecord> records;
  records.reserve(members->elements);
  for (std::size_t i = 0; i < members->elements; ++i) {
    StoredRecord record;
    // A single malformed member fails the whole fetch instead of being skipped.
    if (!parseMember(members->element[i], record))
      throw StoreError("Redis holds a malformed record for " + address.uid);
    records.push_back(std::move(record));
  }
  return records;
}

void RedisRecordStore::acknowledge(const Address& address, std::int64_t ticket) {
  // The script caps the ticket at "last" and never lowers "acked": with last 10 and acked 4,
  // ticket 15 stores 10 and ticket 3 leaves 4.
  checked(connection_.run(
      connection_.script(kAcknowledge, {keyOf(address, "tickets")}, {std::to_string(ticket)})));
}

// Always reports 0 removed, since nothing is purged here.
int RedisRecordStore::purgeOlderThan(std::int64_t) { return 0; }
}  // namespace orvex::relay::redis
