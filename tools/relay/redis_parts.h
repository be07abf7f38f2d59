#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "redis_connection.h"
#include "store.h"

namespace orvex::relay::redis {

class RedisRecordStore final : public RecordStore {
 public:
  RedisRecordStore(Connection& connection, std::string node, std::chrono::seconds retention);

  StoreOutcome store(const std::vector<NewRecord>& records, std::int64_t createdMs) override;

  TicketPosition position(const Address& address) override;

  std::vector<StoredRecord> after(const Address& address, std::int64_t afterTicket,
                                  std::size_t limit) override;

  void acknowledge(const Address& address, std::int64_t ticket) override;

  // Redis trims and expires records by itself (see openRedisStore()).
  int purgeOlderThan(std::int64_t) override;

 private:
  Connection& connection_;
  const std::string node_;
  const std::string channel_;
  const std::int64_t retentionMs_;
};

class RedisUnitStore final : public UnitStore {
 public:
  explicit RedisUnitStore(Connection& connection);

  void add(const std::string& tenant, const std::string& uid) override;

  // The unit's own keys go in one step; the other side of each group (other
  // hash slots) is mended after it.
  bool remove(const std::string& tenant, const std::string& uid) override;

  bool exists(const std::string& tenant, const std::string& uid) override;

  void group(const std::string& tenant, const std::string& member,
             const std::string& parent) override;

  bool ungroup(const std::string& tenant, const std::string& member,
               const std::string& parent) override;

  std::vector<std::string> members(const std::string& tenant, const std::string& parent) override;

  std::vector<std::vector<std::string>> membersOf(const std::vector<Address>& parents) override;

  void registerPush(const std::string& tenant, const std::string& uid, const std::string& pushId,
                    bool debug) override;

 private:
  Connection& connection_;
};

// Listens to the records channel on a connection and thread of its own and
// posts what other nodes announce into the relay's event loop. Reconnects
// (every RETRY_PAUSE) while Redis is away.
class RedisFeed final : public RecordFeed {
 public:
  RedisFeed(RedisEndpoint endpoint, std::string node, boost::asio::any_io_executor executor,
            FeedHandler handler);

  RedisFeed(const RedisFeed&) = delete;
  RedisFeed& operator=(const RedisFeed&) = delete;

  ~RedisFeed() override;

 private:
  void run();

  // Subscribes and hands on announcements until the connection fails (a
  // StoreError) or the feed stops.
  void listen(bool& lost);

  void announce(const redisReply* payload);

  void waitFor(std::chrono::milliseconds pause);

  const RedisEndpoint endpoint_;
  const std::string channel_;
  const std::string node_;
  boost::asio::any_io_executor executor_;
  const FeedHandler handler_;
  std::atomic<bool> stop_{false};
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace orvex::relay::redis
