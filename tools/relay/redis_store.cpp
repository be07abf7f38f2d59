/*
 * Assembles the Redis-backed Store: a random node id, one Connection shared by the record and unit
 * stores, and a feed created on each follow() with a connection of its own. Construction pings
 * Redis once, so a wrong endpoint fails at startup.
 */
#include "redis_store.h"

#include <cstdio>
#include <memory>
#include <random>
#include <utility>

#include "redis_parts.h"

namespace orvex::relay {
namespace {

using redis::checked;
using redis::Connection;
using redis::RedisFeed;
using redis::RedisRecordStore;
using redis::RedisUnitStore;

// Produces 64 random bits as 16 hex digits; the array leaves room for the terminator. Feeds use
// this id to skip their own node's announcements.
std::string newNodeId() {
  std::random_device random;
  std::uniform_int_distribution<unsigned long long> digits;
  char id[17];
  std::snprintf(id, sizeof id, "%016llx", digits(random));
  return id;
}

class RedisStore final : public Store {
 public:
  // Members initialize in declaration order, so node_ and connection_ exist before the stores that
  // hold references to them.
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
