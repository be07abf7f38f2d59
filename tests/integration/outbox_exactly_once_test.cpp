// The whole delivery path under stress: a real Outbox with history and a
// slow inbox, links cut at random points (in the middle of packets too) by a
// proxy while records keep coming, the application restarted from its saved
// ticket once, and the relay killed once with SIGKILL. Every record must
// reach the application exactly once, in ticket order.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "integration/flaky_proxy.h"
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

// What reached the application: each record's number and ticket, in order,
// and the last ticket reported to it (what an application saves to resume
// from after a restart).
class Deliveries {
 public:
  void add(int number, const std::string& ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    numbers_.push_back(number);
    tickets_.push_back(std::stoll(ticket));
    changed_.notify_all();
  }
  void report(const std::string& ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    saved_ = ticket;
  }
  bool waitFor(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return numbers_.size() >= count; });
  }
  std::vector<int> numbers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return numbers_;
  }
  std::vector<long long> tickets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tickets_;
  }
  std::string saved() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return saved_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> numbers_;                  // guarded by mutex_
  std::vector<long long> tickets_;            // guarded by mutex_
  std::string saved_ = Outbox::HISTORY_NONE;  // guarded by mutex_
};

// A receiving application: an Outbox with history, started from the saved
// ticket, whose inbox takes a while per record. Reaches the relay through
// the proxy.
std::unique_ptr<Outbox> startReceiver(unsigned short port, Deliveries& deliveries) {
  auto receiver = std::make_unique<Outbox>();
  Values options;
  options["host"] = "127.0.0.1";
  options["port"] = static_cast<int>(port);
  receiver->setAPIKeys(KEYS_A.publicKey, KEYS_A.privateKey, options);
  receiver->attachInbox(Inbox([&deliveries](const Values& payload, const Values& metadata) {
    if (Util::isKeyword(metadata.get("from", "").asString())) return;  // answers to unit commands
    std::this_thread::sleep_for(2ms);                                  // a slow application
    deliveries.add(payload.getInt("n"), metadata.getString("ticket"));
  }));
  receiver->startHistory(deliveries.saved(), Callback([&deliveries](const Values& r) {
                           deliveries.report(r.getString("ticket"));
                         }));
  receiver->startWithTag("#steadfast");
  return receiver;
}

TEST(OutboxExactlyOnceTest, EveryRecordArrivesOnceInTicketOrderThroughDropsAndCrashes) {
  constexpr int TOTAL = 300;
  LogCapture quiet;  // the reconnects are many and loud
  RelayHarness relay;
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("proxy seed " + std::to_string(seed));
  FlakyProxy proxy(relay.port(), seed, 600, 6000);
  const std::string uid = Util::hashIfTag("#steadfast", "");

  // Puts straight to the relay, a few milliseconds apart, so that new
  // records keep coming while reconnected links catch up; returns once all
  // are stored.
  const auto put = [&](int first, int last) {
    RawLink sender(relay.port());
    sender.bind(testUid("feeder"));
    for (int n = first; n <= last; ++n) {
      Values payload;
      payload["n"] = n;
      sender.send(RawLink::putCommand(uid, payload, std::to_string(n)));
      std::this_thread::sleep_for(2ms);
    }
    sender.send(RawLink::putCommand("rest", unitCommand("unit.exist", ""), "stored"));
    const auto answer = sender.receive(10s);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->record.getString("myseq"), "stored");
  };

  Deliveries deliveries;
  auto receiver = startReceiver(proxy.port(), deliveries);
  put(1, 100);
  ASSERT_TRUE(deliveries.waitFor(30, 20s));
  // The application goes down in the middle of the stream and comes back
  // from the ticket it saved last.
  receiver.reset();
  receiver = startReceiver(proxy.port(), deliveries);
  put(101, 200);
  // So does the relay, without any warning.
  relay.kill();
  relay.start();
  put(201, TOTAL);
  ASSERT_TRUE(deliveries.waitFor(TOTAL, 30s)) << deliveries.numbers().size() << " arrived";
  // A last round trip through the proxy: anything still in flight would
  // have arrived before its answer.
  // An answer may come after its attempt gave up: the state it sets
  // outlives the attempt.
  struct Answer {
    std::mutex mutex;
    std::condition_variable done;
    bool answered = false;  // guarded by mutex
  };
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto answer = std::make_shared<Answer>();
    receiver->tagExists("#steadfast", Callback([answer](const Values&) {
                          std::lock_guard<std::mutex> lock(answer->mutex);
                          answer->answered = true;
                          answer->done.notify_all();
                        }));
    std::unique_lock<std::mutex> lock(answer->mutex);
    if (answer->done.wait_for(lock, 500ms, [&] { return answer->answered; })) break;
  }
  receiver.reset();

  std::vector<int> expected;
  for (int n = 1; n <= TOTAL; ++n) expected.push_back(n);
  EXPECT_EQ(deliveries.numbers(), expected);
  const auto tickets = deliveries.tickets();
  for (std::size_t i = 1; i < tickets.size(); ++i) EXPECT_LT(tickets[i - 1], tickets[i]);
  EXPECT_GE(proxy.cuts(), 5) << "the links were hardly cut";
}

}  // namespace
}  // namespace kova_test
