#include "redis_store.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "record_text.h"
#include "relay_log.h"

namespace orvex::relay {
namespace {

using Clock = std::chrono::steady_clock;

// How long one command may take before the connection counts as failed.
constexpr std::chrono::milliseconds COMMAND_TIMEOUT{2000};
// Pause between attempts to reach a Redis that is away: calls in between
// fail at once instead of each waiting for a connect.
constexpr std::chrono::milliseconds RETRY_PAUSE{250};

struct ReplyFree {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;
struct ContextFree {
  void operator()(redisContext* context) const { redisFree(context); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;
using Command = std::vector<std::string>;

timeval toTimeval(std::chrono::milliseconds duration) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(duration.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((duration.count() % 1000) * 1000);
  return tv;
}

std::string contextError(const redisContext* context) {
  if (context == nullptr) return "out of memory";
  return context->errstr[0] != '\0' ? context->errstr : "connection failed";
}

void appendCommand(redisContext* context, const Command& command) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(command.size());
  lengths.reserve(command.size());
  for (const auto& part : command) {
    argv.push_back(part.data());
    lengths.push_back(part.size());
  }
  if (redisAppendCommandArgv(context, static_cast<int>(argv.size()), argv.data(), lengths.data()) !=
      REDIS_OK) {
    throw StoreError("Redis: " + contextError(context));
  }
}

// Connects, selects the database and checks the server answers.
Context connect(const RedisEndpoint& endpoint, std::chrono::milliseconds timeout) {
  Context context(
      redisConnectWithTimeout(endpoint.host.c_str(), endpoint.port, toTimeval(timeout)));
  if (!context || context->err != 0) {
    throw StoreError("cannot reach Redis at " + endpoint.url() + ": " +
                     contextError(context.get()));
  }
  // Keepalive notices a server that vanished without closing, also on the
  // feed's connection, which may be quiet for long.
  if (redisSetTimeout(context.get(), toTimeval(timeout)) != REDIS_OK ||
      redisEnableKeepAlive(context.get()) != REDIS_OK) {
    throw StoreError("Redis: " + contextError(context.get()));
  }
  appendCommand(context.get(), {"SELECT", std::to_string(endpoint.db)});
  void* raw = nullptr;
  if (redisGetReply(context.get(), &raw) != REDIS_OK)
    throw StoreError("Redis: " + contextError(context.get()));
  const Reply reply(static_cast<redisReply*>(raw));
  if (reply->type == REDIS_REPLY_ERROR)
    throw StoreError("Redis refused database " + std::to_string(endpoint.db) + ": " + reply->str);
  return context;
}

std::string text(const redisReply* reply) {
  if (reply->type == REDIS_REPLY_STRING || reply->type == REDIS_REPLY_STATUS)
    return std::string(reply->str, reply->len);
  if (reply->type == REDIS_REPLY_INTEGER) return std::to_string(reply->integer);
  return std::string();
}

std::int64_t number(const redisReply* reply) {
  if (reply->type == REDIS_REPLY_INTEGER) return reply->integer;
  if (reply->type == REDIS_REPLY_NIL) return 0;
  if (reply->type == REDIS_REPLY_STRING) {
    std::int64_t value = 0;
    const char* end = reply->str + reply->len;
    auto [ptr, ec] = std::from_chars(reply->str, end, value);
    if (ec == std::errc() && ptr == end) return value;
  }
  throw StoreError("Redis gave a malformed number");
}

// A reply that is not an error, or StoreError with Redis's message.
const redisReply* checked(const Reply& reply) {
  if (reply->type == REDIS_REPLY_ERROR)
    throw StoreError("Redis: " + std::string(reply->str, reply->len));
  return reply.get();
}

// Keeps a record with its ticket (kept in the record too, which makes each
// member of the set unique) and creation time, then trims what has expired.
constexpr const char* TRIM =
    "local function trim(key, cutoff)\n"
    "  while true do\n"
    "    local head = redis.call('ZRANGE', key, 0, 0)\n"
    "    if #head == 0 then return end\n"
    "    local created = tonumber(string.match(head[1], '^%d+:(%d+):'))\n"
    "    if created == nil or created >= cutoff then return end\n"
    "    redis.call('ZREMRANGEBYRANK', key, 0, 0)\n"
    "  end\n"
    "end\n";

// KEYS: tickets, records, repeats, repeat ages. ARGV: channel, node, tenant,
// uid, created ms, cutoff ms, retention ms, repeat cutoff ms, repeat count,
// repeat window ms, then (repeat key or "", tail) per record. A record whose
// repeat key is held from after the repeat cutoff is not kept again: its
// first ticket comes back negated.
const std::string STORE_SCRIPT = std::string(TRIM) +
                                 "local tickets = {}\n"
                                 "local repeatCutoff = tonumber(ARGV[8])\n"
                                 "local keyed = false\n"
                                 "for i = 11, #ARGV, 2 do\n"
                                 "  local key = ARGV[i]\n"
                                 "  local first = nil\n"
                                 "  if key ~= '' then\n"
                                 "    keyed = true\n"
                                 "    local at = redis.call('ZSCORE', KEYS[4], key)\n"
                                 "    if at and tonumber(at) >= repeatCutoff then\n"
                                 "      first = redis.call('HGET', KEYS[3], key)\n"
                                 "    end\n"
                                 "  end\n"
                                 "  if first then\n"
                                 "    tickets[#tickets + 1] = -tonumber(first)\n"
                                 "  else\n"
                                 "    local ticket = redis.call('HINCRBY', KEYS[1], 'last', 1)\n"
                                 "    local t = string.format('%d', ticket)\n"
                                 "    redis.call('ZADD', KEYS[2], ticket, t .. ':' .. ARGV[5] .. "
                                 "':' .. ARGV[i + 1])\n"
                                 "    redis.call('PUBLISH', ARGV[1], ARGV[2] .. ' ' .. ARGV[3] .. "
                                 "' ' .. ARGV[4] .. ' ' .. t .. ' ' .. ARGV[i + 1])\n"
                                 "    if key ~= '' then\n"
                                 "      redis.call('HSET', KEYS[3], key, t)\n"
                                 "      redis.call('ZADD', KEYS[4], ARGV[5], key)\n"
                                 "    end\n"
                                 "    tickets[#tickets + 1] = ticket\n"
                                 "  end\n"
                                 "end\n"
                                 "trim(KEYS[2], tonumber(ARGV[6]))\n"
                                 "redis.call('PEXPIRE', KEYS[2], ARGV[7])\n"
                                 "if keyed then\n"
                                 "  local gone = redis.call('ZRANGEBYSCORE', KEYS[4], '-inf', "
                                 "'(' .. ARGV[8])\n"
                                 "  local excess = redis.call('ZCARD', KEYS[4]) - #gone - "
                                 "tonumber(ARGV[9])\n"
                                 "  if excess > 0 then\n"
                                 "    local oldest = redis.call('ZRANGE', KEYS[4], #gone, #gone + "
                                 "excess - 1)\n"
                                 "    for _, key in ipairs(oldest) do gone[#gone + 1] = key end\n"
                                 "  end\n"
                                 "  for _, key in ipairs(gone) do\n"
                                 "    redis.call('HDEL', KEYS[3], key)\n"
                                 "    redis.call('ZREM', KEYS[4], key)\n"
                                 "  end\n"
                                 "  redis.call('PEXPIRE', KEYS[3], ARGV[10])\n"
                                 "  redis.call('PEXPIRE', KEYS[4], ARGV[10])\n"
                                 "end\n"
                                 "return tickets\n";

// KEYS: records. ARGV: after ticket, limit, cutoff ms.
const std::string AFTER_SCRIPT =
    std::string(TRIM) +
    "trim(KEYS[1], tonumber(ARGV[3]))\n"
    "return redis.call('ZRANGEBYSCORE', KEYS[1], '(' .. ARGV[1], '+inf', 'LIMIT', 0, ARGV[2])\n";

// KEYS: tickets. ARGV: ticket.
constexpr const char* ACKNOWLEDGE_SCRIPT =
    "local last = tonumber(redis.call('HGET', KEYS[1], 'last') or '0')\n"
    "local ticket = math.min(last, tonumber(ARGV[1]))\n"
    "local acked = tonumber(redis.call('HGET', KEYS[1], 'acked') or '0')\n"
    "if acked < ticket then redis.call('HSET', KEYS[1], 'acked', string.format('%d', ticket)) end\n"
    "return 0\n";

// KEYS: members, memberseq (of the parent). ARGV: member.
constexpr const char* GROUP_SCRIPT =
    "if redis.call('ZSCORE', KEYS[1], ARGV[1]) then return 0 end\n"
    "redis.call('ZADD', KEYS[1], redis.call('INCR', KEYS[2]), ARGV[1])\n"
    "return 1\n";

enum ScriptId { kStore, kAfter, kAcknowledge, kGroup, kScriptCount };

const char* scriptText(ScriptId id) {
  switch (id) {
    case kStore:
      return STORE_SCRIPT.c_str();
    case kAfter:
      return AFTER_SCRIPT.c_str();
    case kAcknowledge:
      return ACKNOWLEDGE_SCRIPT;
    case kGroup:
      return GROUP_SCRIPT;
    case kScriptCount:
      break;
  }
  return "";
}

// One synchronous connection, used from one thread. It connects on first
// use and again after a failure; the scripts are loaded on each connect.
class Connection {
 public:
  explicit Connection(RedisEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

  // Sends the commands in one write and reads every reply. Throws StoreError,
  // dropping the connection, when it fails; error replies are returned.
  // Commands that only read are sent again once on a fresh connection when
  // one kept from before fails (Redis restarted meanwhile); writes are not,
  // as they may have run.
  std::vector<Reply> run(const std::vector<Command>& commands, bool readOnly = false) {
    const bool kept = context_ != nullptr;
    try {
      return runOnce(commands);
    } catch (const StoreError&) {
      if (!readOnly || !kept) throw;
    }
    retryAfter_ = {};
    return runOnce(commands);
  }

  Reply run(const Command& command, bool readOnly = false) {
    return std::move(run(std::vector<Command>{command}, readOnly).front());
  }

  // EVALSHA of a loaded script.
  Command script(ScriptId id, std::vector<std::string> keys, std::vector<std::string> args) {
    ready();
    Command command{"EVALSHA", shas_[id], std::to_string(keys.size())};
    for (auto& key : keys) command.push_back(std::move(key));
    for (auto& arg : args) command.push_back(std::move(arg));
    return command;
  }

  const RedisEndpoint& endpoint() const { return endpoint_; }

 private:
  std::vector<Reply> runOnce(const std::vector<Command>& commands) {
    redisContext* context = ready();
    try {
      for (const auto& command : commands) appendCommand(context, command);
      std::vector<Reply> replies;
      replies.reserve(commands.size());
      for (std::size_t i = 0; i < commands.size(); ++i) {
        void* raw = nullptr;
        if (redisGetReply(context, &raw) != REDIS_OK)
          throw StoreError("Redis: " + contextError(context));
        replies.emplace_back(static_cast<redisReply*>(raw));
      }
      // Scripts flushed on the server: load them again on a new connection.
      for (const auto& reply : replies) {
        if (reply->type == REDIS_REPLY_ERROR &&
            std::string_view(reply->str, reply->len).rfind("NOSCRIPT", 0) == 0) {
          drop();
          break;
        }
      }
      return replies;
    } catch (...) {
      drop();
      throw;
    }
  }

  redisContext* ready() {
    if (context_) return context_.get();
    if (Clock::now() < retryAfter_) throw StoreError("Redis at " + endpoint_.url() + " is away");
    try {
      Context context = connect(endpoint_, COMMAND_TIMEOUT);
      for (int id = 0; id < kScriptCount; ++id) {
        appendCommand(context.get(), {"SCRIPT", "LOAD", scriptText(static_cast<ScriptId>(id))});
      }
      for (int id = 0; id < kScriptCount; ++id) {
        void* raw = nullptr;
        if (redisGetReply(context.get(), &raw) != REDIS_OK)
          throw StoreError("Redis: " + contextError(context.get()));
        const Reply reply(static_cast<redisReply*>(raw));
        shas_[id] = text(checked(reply));
      }
      context_ = std::move(context);
      if (lost_) logLine(Severity::kWarning, "Redis at " + endpoint_.url() + " is back");
      lost_ = false;
    } catch (const StoreError&) {
      retryAfter_ = Clock::now() + RETRY_PAUSE;
      throw;
    }
    return context_.get();
  }

  void drop() {
    if (!context_) return;
    logLine(Severity::kError,
            "lost Redis at " + endpoint_.url() + ": " + contextError(context_.get()));
    context_.reset();
    lost_ = true;
  }

  const RedisEndpoint endpoint_;
  Context context_;
  std::string shas_[kScriptCount];
  Clock::time_point retryAfter_{};
  bool lost_ = false;
};

std::string keyOf(const std::string& tenant, const std::string& uid, const char* kind) {
  std::string key;
  key.reserve(8 + tenant.size() + uid.size() + 12);
  key += "kova:{";
  key += tenant;
  key += ':';
  key += uid;
  key += "}:";
  key += kind;
  return key;
}

std::string keyOf(const Address& address, const char* kind) {
  return keyOf(address.tenant, address.uid, kind);
}

std::string channelOf(const RedisEndpoint& endpoint) {
  return "kova:records:" + std::to_string(endpoint.db);
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "TICKET:CREATED:TAIL" as kept in a records set.
bool parseMember(const redisReply* member, StoredRecord& record) {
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

class RedisRecordStore final : public RecordStore {
 public:
  RedisRecordStore(Connection& connection, std::string node, std::chrono::seconds retention)
      : connection_(connection),
        node_(std::move(node)),
        channel_(channelOf(connection.endpoint())),
        retentionMs_(std::chrono::duration_cast<std::chrono::milliseconds>(retention).count()) {}

  StoreOutcome store(const std::vector<NewRecord>& records, std::int64_t createdMs) override {
    // One script per address (each touches one hash slot), all in one
    // pipeline. Addresses keep the order of their first record.
    std::vector<Address> addresses;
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
    const std::string created = std::to_string(createdMs);
    const std::string cutoff = std::to_string(createdMs - retentionMs_);
    const std::string retention = std::to_string(retentionMs_);
    const std::string repeatCutoff = std::to_string(createdMs - REPEAT_WINDOW_MS);
    const std::string repeatCount = std::to_string(REPEAT_WINDOW_PUTS);
    const std::string repeatWindow = std::to_string(REPEAT_WINDOW_MS);
    std::vector<Command> commands;
    commands.reserve(addresses.size());
    for (std::size_t i = 0; i < addresses.size(); ++i) {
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
      if (reply->type != REDIS_REPLY_ARRAY || reply->elements != tails[i].size()) {
        logLine(Severity::kError, "Redis refused records: " + text(reply));
        outcome.complete = false;
        continue;
      }
      for (std::size_t j = 0; j < reply->elements; ++j) {
        const std::size_t n = tails[i][j];
        StoredRecord stored;
        stored.ticket = number(reply->element[j]);
        if (stored.ticket < 0) {
          stored.ticket = -stored.ticket;
          outcome.stored.push_back({addresses[i], std::move(stored), n, true});
          continue;
        }
        stored.body = bodyWithTicket(stored.ticket, records[n].tail);
        outcome.stored.push_back({addresses[i], std::move(stored), n, false});
      }
    }
    return outcome;
  }

  TicketPosition position(const Address& address) override {
    const Reply reply =
        connection_.run({"HMGET", keyOf(address, "tickets"), "last", "acked"}, true);
    const redisReply* fields = checked(reply);
    if (fields->type != REDIS_REPLY_ARRAY || fields->elements != 2)
      throw StoreError("Redis gave a malformed ticket position");
    return {number(fields->element[0]), number(fields->element[1])};
  }

  std::vector<StoredRecord> after(const Address& address, std::int64_t afterTicket,
                                  std::size_t limit) override {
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
      if (!parseMember(members->element[i], record))
        throw StoreError("Redis holds a malformed record for " + address.uid);
      records.push_back(std::move(record));
    }
    return records;
  }

  void acknowledge(const Address& address, std::int64_t ticket) override {
    checked(connection_.run(
        connection_.script(kAcknowledge, {keyOf(address, "tickets")}, {std::to_string(ticket)})));
  }

  // Redis trims and expires records by itself (see openRedisStore()).
  int purgeOlderThan(std::int64_t) override { return 0; }

 private:
  Connection& connection_;
  const std::string node_;
  const std::string channel_;
  const std::int64_t retentionMs_;
};

class RedisUnitStore final : public UnitStore {
 public:
  explicit RedisUnitStore(Connection& connection) : connection_(connection) {}

  void add(const std::string& tenant, const std::string& uid) override {
    checked(connection_.run({"SET", keyOf(tenant, uid, "unit"), std::to_string(nowMs()), "NX"}));
  }

  // The unit's own keys go in one step; the other side of each group (other
  // hash slots) is mended after it.
  bool remove(const std::string& tenant, const std::string& uid) override {
    const auto listed =
        connection_.run(std::vector<Command>{{"SMEMBERS", keyOf(tenant, uid, "parents")},
                                             {"ZRANGE", keyOf(tenant, uid, "members"), "0", "-1"}},
                        true);
    const redisReply* parents = checked(listed[0]);
    const redisReply* members = checked(listed[1]);
    std::vector<Command> commands{{"DEL", keyOf(tenant, uid, "unit"), keyOf(tenant, uid, "members"),
                                   keyOf(tenant, uid, "memberseq"), keyOf(tenant, uid, "parents"),
                                   keyOf(tenant, uid, "push")}};
    for (std::size_t i = 0; i < parents->elements; ++i)
      commands.push_back({"ZREM", keyOf(tenant, text(parents->element[i]), "members"), uid});
    for (std::size_t i = 0; i < members->elements; ++i)
      commands.push_back({"SREM", keyOf(tenant, text(members->element[i]), "parents"), uid});
    const auto replies = connection_.run(commands);
    for (const auto& reply : replies) checked(reply);
    return number(replies[0].get()) > 0;
  }

  bool exists(const std::string& tenant, const std::string& uid) override {
    const Reply reply =
        connection_.run({"EXISTS", keyOf(tenant, uid, "unit"), keyOf(tenant, uid, "members"),
                         keyOf(tenant, uid, "parents")},
                        true);
    return number(checked(reply)) > 0;
  }

  void group(const std::string& tenant, const std::string& member,
             const std::string& parent) override {
    const auto replies = connection_.run(std::vector<Command>{
        connection_.script(kGroup,
                           {keyOf(tenant, parent, "members"), keyOf(tenant, parent, "memberseq")},
                           {member}),
        {"SADD", keyOf(tenant, member, "parents"), parent}});
    for (const auto& reply : replies) checked(reply);
  }

  bool ungroup(const std::string& tenant, const std::string& member,
               const std::string& parent) override {
    const auto replies =
        connection_.run(std::vector<Command>{{"ZREM", keyOf(tenant, parent, "members"), member},
                                             {"SREM", keyOf(tenant, member, "parents"), parent}});
    for (const auto& reply : replies) checked(reply);
    return number(replies[0].get()) > 0;
  }

  std::vector<std::string> members(const std::string& tenant, const std::string& parent) override {
    return membersOf({{tenant, parent}}).front();
  }

  std::vector<std::vector<std::string>> membersOf(const std::vector<Address>& parents) override {
    // Most puts go to UIDs without members: one pipeline for the whole batch.
    std::vector<Command> commands;
    commands.reserve(parents.size());
    for (const auto& parent : parents)
      commands.push_back({"ZRANGE", keyOf(parent, "members"), "0", "-1"});
    const auto replies = connection_.run(commands, true);
    std::vector<std::vector<std::string>> result;
    result.reserve(parents.size());
    for (const auto& reply : replies) {
      const redisReply* list = checked(reply);
      std::vector<std::string> members;
      for (std::size_t i = 0; i < list->elements; ++i) members.push_back(text(list->element[i]));
      result.push_back(std::move(members));
    }
    return result;
  }

  void registerPush(const std::string& tenant, const std::string& uid, const std::string& pushId,
                    bool debug) override {
    checked(connection_.run({"HSET", keyOf(tenant, uid, "push"), pushId, debug ? "1" : "0"}));
  }

 private:
  Connection& connection_;
};

// Listens to the records channel on a connection and thread of its own and
// posts what other nodes announce into the relay's event loop. Reconnects
// (every RETRY_PAUSE) while Redis is away.
class RedisFeed final : public RecordFeed {
 public:
  RedisFeed(RedisEndpoint endpoint, std::string node, boost::asio::any_io_executor executor,
            FeedHandler handler)
      : endpoint_(std::move(endpoint)),
        channel_(channelOf(endpoint_)),
        node_(std::move(node)),
        executor_(std::move(executor)),
        handler_(std::move(handler)) {
    if (::pipe(wake_) != 0) throw StoreError(std::string("pipe: ") + std::strerror(errno));
    thread_ = std::thread([this] { run(); });
  }

  RedisFeed(const RedisFeed&) = delete;
  RedisFeed& operator=(const RedisFeed&) = delete;

  ~RedisFeed() override {
    stop_ = true;
    const char byte = 0;
    [[maybe_unused]] const auto written = ::write(wake_[1], &byte, 1);
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

 private:
  void run() {
    bool lost = false;
    while (!stop_) {
      try {
        listen(lost);
      } catch (const std::exception& e) {
        if (stop_) break;
        if (!lost)
          logLine(Severity::kError, "record feed from Redis cut: " + std::string(e.what()));
        lost = true;
      }
      waitFor(RETRY_PAUSE);
    }
  }

  // Subscribes and hands on announcements until the connection fails (a
  // StoreError) or the feed stops.
  void listen(bool& lost) {
    Context context = connect(endpoint_, COMMAND_TIMEOUT);
    appendCommand(context.get(), {"SUBSCRIBE", channel_});
    bool subscribed = false;
    while (!stop_) {
      void* raw = nullptr;
      if (redisGetReplyFromReader(context.get(), &raw) != REDIS_OK)
        throw StoreError(contextError(context.get()));
      if (raw == nullptr) {
        // Nothing complete buffered: write what is pending, wait for bytes.
        int done = 0;
        while (!done) {
          if (redisBufferWrite(context.get(), &done) != REDIS_OK)
            throw StoreError(contextError(context.get()));
        }
        pollfd fds[2] = {{context->fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
          throw StoreError(std::string("poll: ") + std::strerror(errno));
        if (stop_) return;
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
            redisBufferRead(context.get()) != REDIS_OK) {
          throw StoreError(contextError(context.get()));
        }
        continue;
      }
      const Reply reply(static_cast<redisReply*>(raw));
      if (reply->type != REDIS_REPLY_ARRAY || reply->elements < 3) continue;
      const std::string kind = text(reply->element[0]);
      if (kind == "subscribe" && !subscribed) {
        subscribed = true;
        if (lost) logLine(Severity::kWarning, "record feed from Redis resumed");
        lost = false;
        // Whatever was announced while nobody listened is in the store.
        boost::asio::post(executor_, [resumed = handler_.resumed] { resumed(); });
      } else if (kind == "message") {
        announce(reply->element[2]);
      }
    }
  }

  void announce(const redisReply* payload) {
    if (payload->type != REDIS_REPLY_STRING) return;
    const std::string_view message(payload->str, payload->len);
    std::string_view parts[4];
    std::size_t at = 0;
    for (auto& part : parts) {
      const auto space = message.find(' ', at);
      if (space == std::string_view::npos) return;
      part = message.substr(at, space - at);
      at = space + 1;
    }
    if (parts[0] == node_) return;  // handed out when it was stored
    StoredRecord record;
    auto [ptr, ec] =
        std::from_chars(parts[3].data(), parts[3].data() + parts[3].size(), record.ticket);
    if (ec != std::errc() || ptr != parts[3].data() + parts[3].size() || record.ticket <= 0) {
      logLine(Severity::kWarning, "skipped a malformed record announcement");
      return;
    }
    // Composed here, off the event loop.
    record.body = bodyWithTicket(record.ticket, std::string(message.substr(at)));
    Address address{std::string(parts[1]), std::string(parts[2])};
    boost::asio::post(executor_, [deliver = handler_.record, address = std::move(address),
                                  record = std::move(record)] { deliver(address, record); });
  }

  void waitFor(std::chrono::milliseconds pause) {
    if (stop_) return;
    pollfd fd{wake_[0], POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(pause.count()));
  }

  const RedisEndpoint endpoint_;
  const std::string channel_;
  const std::string node_;
  boost::asio::any_io_executor executor_;
  const FeedHandler handler_;
  std::atomic<bool> stop_{false};
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

std::string newNodeId() {
  std::random_device random;
  std::uniform_int_distribution<unsigned long long> digits;
  char id[17];
  std::snprintf(id, sizeof id, "%016llx", digits(random));
  return id;
}

class RedisStore final : public Store {
 public:
  RedisStore(const RedisEndpoint& endpoint, std::chrono::seconds retention)
      : node_(newNodeId()),
        connection_(endpoint),
        records_(connection_, node_, retention),
        units_(connection_) {
    // Reach it once now, so that a wrong address shows at start.
    checked(connection_.run({"PING"}));
  }

  RecordStore& records() override { return records_; }
  UnitStore& units() override { return units_; }
  std::unique_ptr<RecordFeed> follow(boost::asio::any_io_executor executor,
                                     FeedHandler handler) override {
    return std::make_unique<RedisFeed>(connection_.endpoint(), node_, std::move(executor),
                                       std::move(handler));
  }
  std::string describe() const override {
    return "Redis " + connection_.endpoint().url() + " (node " + node_ + ")";
  }

 private:
  const std::string node_;
  Connection connection_;
  RedisRecordStore records_;
  RedisUnitStore units_;
};

}  // namespace

std::unique_ptr<Store> openRedisStore(const RedisEndpoint& endpoint,
                                      std::chrono::seconds retention) {
  return std::make_unique<RedisStore>(endpoint, retention);
}

}  // namespace orvex::relay
