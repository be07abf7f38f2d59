#pragma once

#include <hiredis/hiredis.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "address.h"
#include "relay_options.h"
#include "wall_clock.h"

// The pieces of the Redis store (see openRedisStore()), shared by the files
// that make it up and by nothing else.
namespace orvex::relay::redis {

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

std::string contextError(const redisContext* context);

void appendCommand(redisContext* context, const Command& command);

// Connects, selects the database and checks the server answers.
Context connect(const RedisEndpoint& endpoint, std::chrono::milliseconds timeout);

std::string text(const redisReply* reply);

std::int64_t number(const redisReply* reply);

// A reply that is not an error, or StoreError with Redis's message.
const redisReply* checked(const Reply& reply);

enum ScriptId { kStore, kAfter, kAcknowledge, kGroup, kScriptCount };

// One synchronous connection, used from one thread. It connects on first
// use and again after a failure; the scripts are loaded on each connect.
class Connection {
 public:
  explicit Connection(RedisEndpoint endpoint);

  // Sends the commands in one write and reads every reply. Throws StoreError,
  // dropping the connection, when it fails; error replies are returned.
  // Commands that only read are sent again once on a fresh connection when
  // one kept from before fails (Redis restarted meanwhile); writes are not,
  // as they may have run.
  std::vector<Reply> run(const std::vector<Command>& commands, bool readOnly = false);

  Reply run(const Command& command, bool readOnly = false);

  // EVALSHA of a loaded script.
  Command script(ScriptId id, std::vector<std::string> keys, std::vector<std::string> args);

  const RedisEndpoint& endpoint() const;

 private:
  std::vector<Reply> runOnce(const std::vector<Command>& commands);

  redisContext* ready();

  void drop();

  const RedisEndpoint endpoint_;
  Context context_;
  std::string shas_[kScriptCount];
  Clock::time_point retryAfter_{};
  bool lost_ = false;
};

std::string keyOf(const std::string& tenant, const std::string& uid, const char* kind);
std::string keyOf(const Address& address, const char* kind);
std::string channelOf(const RedisEndpoint& endpoint);

}  // namespace orvex::relay::redis
