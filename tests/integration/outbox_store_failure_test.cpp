// A relay whose store fails for a while: the acknowledgement says the put
// was not kept ("internal error"), and the message client puts it again
// after a pause instead of giving it up.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "integration/outbox_relay_harness.h"
#include "orvex/outbox.h"
#include "outbox/util.h"
#include "support/log_capture.h"

namespace kova_test {
namespace {

using namespace std::chrono_literals;
using orvex::Values;
using orvex::outbox::Callback;
using orvex::outbox::Inbox;
using orvex::outbox::Outbox;
using orvex::outbox::Util;

// Collects what callbacks or an inbox hand over, from any thread.
class Collected {
 public:
  void add(const Values& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_.push_back(value);
    changed_.notify_all();
  }
  bool waitFor(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return values_.size() >= count; });
  }
  std::vector<Values> values() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Values> values_;  // guarded by mutex_
};

std::unique_ptr<Outbox> client(unsigned short port) {
  auto outbox = std::make_unique<Outbox>();
  Values options;
  options["host"] = "127.0.0.1";
  options["port"] = static_cast<int>(port);
  options["acks"] = true;
  outbox->setAPIKeys(KEYS_A.publicKey, KEYS_A.privateKey, options);
  return outbox;
}

// Holds the write lock of a SQLite file, as another writer would, until
// released.
class WriteLock {
 public:
  explicit WriteLock(const std::string& path) {
    sqlite3* raw = nullptr;
    if (sqlite3_open(path.c_str(), &raw) != SQLITE_OK) {
      sqlite3_close(raw);
      throw std::runtime_error("cannot open " + path);
    }
    db_.reset(raw);
    sqlite3_busy_timeout(raw, 30000);
    if (sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("cannot lock: ") + sqlite3_errmsg(raw));
  }
  void release() {
    if (db_) sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    db_.reset();
  }

 private:
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db_{nullptr, sqlite3_close};
};

TEST(StoreFailureTest, PutIsSentAgainWhileTheStoreFailsAndKeptOnce) {
  RelayHarness relay;
  if (relay.redis() != nullptr) GTEST_SKIP() << "the store is locked through its SQLite file";
  LogCapture log;
  Collected arrivals;
  auto receiver = client(relay.port());
  receiver->attachInbox(Inbox([&](const Values& payload, const Values& metadata) {
    if (!Util::isKeyword(metadata.get("from", "").asString())) arrivals.add(payload);
  }));
  receiver->startHistory(Outbox::HISTORY_NONE);
  receiver->startWithTag("#store-receiver");
  auto sender = client(relay.port());
  sender->startWithTag("#store-sender");
  Collected outcomes;
  const auto put = [&](const std::string& target, const std::string& body) {
    sender->put(target, text(body), Values(), Inbox::NO_INBOX,
                Callback([&](const Values& result) { outcomes.add(result); }));
  };
  // Both links up and the store working.
  put("#store-receiver", "before");
  ASSERT_TRUE(outcomes.waitFor(1, 20s));
  ASSERT_TRUE(arrivals.waitFor(1, 20s));

  WriteLock lock(relay.dataDir() + "/relay.db");
  for (const char* body : {"a", "b", "c"}) put("#store-receiver", body);
  // The relay gives up on its store after its busy timeout; the client
  // keeps the puts and says it will try again.
  ASSERT_TRUE(awaitLogged(log, "could not store a put", 1, 60s));
  EXPECT_EQ(outcomes.values().size(), 1u) << "a put reported while its store failed";
  lock.release();

  ASSERT_TRUE(outcomes.waitFor(4, 120s)) << outcomes.values().size() << " outcomes";
  for (const auto& outcome : outcomes.values())
    EXPECT_EQ(outcome.get("result", "").asString(), "stored") << outcome.toStyledString();
  ASSERT_TRUE(arrivals.waitFor(4, 60s));
  // Nothing more comes: each was kept once, in order.
  EXPECT_FALSE(arrivals.waitFor(5, 1s));
  std::vector<std::string> bodies;
  for (const auto& payload : arrivals.values()) bodies.push_back(payload.get("text", "").asString());
  EXPECT_EQ(bodies, (std::vector<std::string>{"before", "a", "b", "c"}));

}

}  // namespace
}  // namespace kova_test
