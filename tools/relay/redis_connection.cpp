/*
 * Wraps hiredis in a synchronous connection that reconnects on demand and runs Lua scripts by
 * digest. run() hands the commands to runOnce(), which gets a context from ready() (connecting and
 * loading every script with SCRIPT LOAD, keeping the digests in shas_), appends all commands in
 * one write and reads one reply per command in order. Any failure drops the context so that the
 * next call connects again, while ready() refuses new connects for RETRY_PAUSE after a failed one.
 * Keys and the channel are also named here, so every part of the store agrees on them.
 */
#include "redis_connection.h"

#include <charconv>
#include <string_view>
#include <utility>

#include "relay_log.h"
#include "store_error.h"
#include "wall_clock.h"

namespace orvex::relay::redis {
namespace {

// Splits milliseconds into the seconds and microseconds timeval wants: 1250 ms gives 1 s and
// 250000 µs, 2000 ms gives 2 s and 0 µs.
timeval toTimeval(std::chrono::milliseconds duration) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(duration.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((duration.count() % 1000) * 1000);
  return tv;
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

// Gives the Lua text that ready() loads for each id; ready() walks every id below kScriptCount, so
// each one needs a case here.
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
  // Reached only for kScriptCount or a value outside the enum, which yields empty text.
  return "";
}

}  // namespace

// A null context means hiredis could not allocate one; an empty errstr gets a generic message, so
// callers always have text to report.
std::string contextError(const redisContext* context) {
  if (context == nullptr) return "out of memory";
  return context->errstr[0] != '\0' ? context->errstr : "connection failed";
}

// Passes explicit lengths, so arguments may hold spaces or zero bytes; the pointers refer into
// `command`, which must outlive the call. Nothing is sent here: hiredis buffers the request until
// a reply is read.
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

// The timeout bounds the connect itself; redisSetTimeout then applies the same bound to every
// later read and write on the socket.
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
  // SELECT is sent and its reply read at once, so an unusable database number fails here, with the
  // number in the message, instead of on the first real command.
  appendCommand(context.get(), {"SELECT", std::to_string(endpoint.db)});
  void* raw = nullptr;
  if (redisGetReply(context.get(), &raw) != REDIS_OK)
    throw StoreError("Redis: " + contextError(context.get()));
  const Reply reply(static_cast<redisReply*>(raw));
  if (reply->type == REDIS_REPLY_ERROR)
    throw StoreError("Redis refused database " + std::to_string(endpoint.db) + ": " + reply->str);
  return context;
}

// Strings and status replies keep their exact bytes by length; integers come back in decimal; nil,
// arrays and errors give an empty string, so callers use checked() first where an error must be
// told apart.
std::string text(const redisReply* reply) {
  if (reply->type == REDIS_REPLY_STRING || reply->type == REDIS_REPLY_STATUS)
    return std::string(reply->str, reply->len);
  if (reply->type == REDIS_REPLY_INTEGER) return std::to_string(reply->integer);
  return std::string();
}

// Nil counts as 0, as for an HMGET field never set. A string must be digits from end to end: "42"
// gives 42, while "42x" or an empty string throw, as do arrays and error replies.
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

const redisReply* checked(const Reply& reply) {
  if (reply->type == REDIS_REPLY_ERROR)
    throw StoreError("Redis: " + std::string(reply->str, reply->len));
  return reply.get();
}

Connection::Connection(RedisEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

// `kept` records whether the connection predates this call. A read is retried once only when that
// older connection failed, since a connect that just failed would fail again; writes rethrow
// because their scripts may already have run.
std::vector<Reply> Connection::run(const std::vector<Command>& commands, bool readOnly) {
  const bool kept = context_ != nullptr;
  try {
    return runOnce(commands);
  } catch (const StoreError&) {
    if (!readOnly || !kept) throw;
  }
  // Clears any pause left from an earlier failed connect, so the retry connects at once instead of
  // being refused by ready().
  retryAfter_ = {};
  return runOnce(commands);
}

Reply Connection::run(const Command& command, bool readOnly) {
  // front() always exists, since runOnce() returns exactly one reply per command or throws.
  return std::move(run(std::vector<Command>{command}, readOnly).front());
}

// ready() comes first so shas_ holds digests loaded on a live connection; it throws StoreError
// while Redis is away. A digest depends only on the script text, so it stays valid after a
// reconnect reloads the same scripts.
Command Connection::script(ScriptId id, std::vector<std::string> keys,
                           std::vector<std::string> args) {
  ready();
  Command command{"EVALSHA", shas_[id], std::to_string(keys.size())};
  for (auto& key : keys) command.push_back(std::move(key));
  for (auto& arg : args) command.push_back(std::move(arg));
  return command;
}

const RedisEndpoint& Connection::endpoint() const { return endpoint_; }

// All commands go out before any reply is read, and replies pair with commands by index. Any
// exception drops the context, because the stream may be left partway through a reply.
std::vector<Reply> Connection::runOnce(const std::vector<Command>& commands) {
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

// The SCRIPT LOAD commands are pipelined, then their digests are read back in id order. context_
// is set only after every script has loaded, so a connection whose scripts are half loaded is
// never kept.
redisContext* Connection::ready() {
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
    // lost_ is set only by drop(), so "back" is logged once per recovery, not on the first
    // connect.
    if (lost_) logLine(Severity::kWarning, "Redis at " + endpoint_.url() + " is back");
    lost_ = false;
  } catch (const StoreError&) {
    // A connect that fails at time t makes every call until t + 250 ms fail at once instead of
    // waiting for another connect.
    retryAfter_ = Clock::now() + RETRY_PAUSE;
    throw;
  }
  return context_.get();
}

// Returns quietly when nothing is connected, so the repeated failures while Redis is away log
// once, through the first drop.
void Connection::drop() {
  if (!context_) return;
  logLine(Severity::kError,
          "lost Redis at " + endpoint_.url() + ": " + contextError(context_.get()));
  context_.reset();
  lost_ = true;
}
// Builds "kova:{tenant:uid}:kind", for example "kova:{a:b}:records". The braces form a Redis
// Cluster hash tag, so every key of one address lands in one slot, as the scripts that touch
// several of them need.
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

// Redis pub/sub ignores the selected database, so the database number in the channel name keeps
// relays that use different databases from hearing each other.
std::string channelOf(const RedisEndpoint& endpoint) {
  return "kova:records:" + std::to_string(endpoint.db);
}

}  // namespace orvex::relay::redis
