/*
 * Runs two Outbox clients that put numbered records to each other through a relay, then turns what
 * happened into one set of figures. Each client has a Tally that holds what its inbox received,
 * plus the puts made to it and their stored or failed outcomes. Each round starts one thread per
 * direction. Once Bob's tally shows half of that round's puts, the midRound hook runs while the
 * threads keep putting. After all rounds, exchange() waits on both tallies, destroys the clients
 * and adds both tallies into one ExchangeFigures, which report() prints and expectEachPutOnce()
 * checks.
 */
#include "integration/outbox_exchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "integration/outbox_relay_harness.h"
#include "orvex/outbox.h"
#include "outbox/util.h"

namespace kova_test {
namespace {

using namespace std::chrono_literals;
using orvex::Values;
using orvex::outbox::Callback;
using orvex::outbox::Inbox;
using orvex::outbox::Outbox;
using orvex::outbox::Util;

// Counts under one lock, with a condition to wait on.
class Tally {
 public:
  void delivered(int number) {
    std::lock_guard<std::mutex> lock(mutex_);
    numbers_.push_back(number);
    changed_.notify_all();
  }
  void outcome(const Values& result) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string what = result.get("result", "").asString();
    if (what == "stored") {
      ++stored_;
    } else {
      ++failed_;
      ADD_FAILURE() << "put " << what << ": " << result.get("error", "").asString();
    }
    changed_.notify_all();
  }
  void put() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++puts_;
    changed_.notify_all();
  }
  template <typename Predicate>
  bool waitUntil(std::chrono::milliseconds limit, Predicate done) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate runs with mutex_ held, which is why puts(), outcomes() and deliveries() read
    // the counters without locking.
    return changed_.wait_for(lock, limit, [&] { return done(*this); });
  }
  int puts() const { return puts_; }
  int outcomes() const { return stored_ + failed_; }
  std::size_t deliveries() const { return numbers_.size(); }

  // Figures of the deliveries, given what was put: numbers 1..expected.
  void count(int expected, ExchangeFigures& figures) const {
    std::lock_guard<std::mutex> lock(mutex_);
    figures.puts += puts_;
    figures.stored += stored_;
    figures.failed += failed_;
    std::set<int> seen;
    int last = 0;
    for (const int number : numbers_) {
      if (!seen.insert(number).second) ++figures.duplicates;
      if (number < last) ++figures.outOfOrder;
      last = std::max(last, number);
    }
    for (int n = 1; n <= expected; ++n) {
      if (seen.count(n) == 0) ++figures.lost;
    }
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> numbers_;  // guarded by mutex_, in arrival order
  int puts_ = 0;              // guarded by mutex_
  int stored_ = 0;            // guarded by mutex_
  int failed_ = 0;            // guarded by mutex_
};

std::unique_ptr<Outbox> startClient(unsigned short port, const std::string& tag, Tally& arrivals) {
  auto client = std::make_unique<Outbox>();
  Values options;
  options["host"] = "127.0.0.1";
  options["port"] = static_cast<int>(port);
  options["acks"] = true;
  client->setAPIKeys(KEYS_A.publicKey, KEYS_A.privateKey, options);
  client->attachInbox(Inbox([&arrivals](const Values& payload, const Values& metadata) {
    // Only the other client's puts are counted; answers to commands come from a keyword sender.
    if (Util::isKeyword(metadata.get("from", "").asString())) return;  // answers to commands
    arrivals.delivered(payload.getInt("n"));
  }));
  client->startHistory(Outbox::HISTORY_NONE);
  client->startWithTag(tag);
  return client;
}

}  // namespace

ExchangeFigures exchange(unsigned short alicePort, unsigned short bobPort, int rounds, int putsEach,
                         const std::function<void(int)>& midRound, int settleSeconds) {
  // Fresh tags, so that exchanges on one store do not meet.
  const std::string suffix = Util::unique();
  const std::string aliceTag = "#alice-" + suffix;
  const std::string bobTag = "#bob-" + suffix;
  Tally atAlice;  // what Alice received, and the outcomes of Bob's puts
  Tally atBob;
  auto alice = startClient(alicePort, aliceTag, atAlice);
  auto bob = startClient(bobPort, bobTag, atBob);

  const auto talk = [&](Outbox& from, const std::string& to, Tally& outcomes, int round) {
    for (int n = 1; n <= putsEach; ++n) {
      Values payload;
      // Numbers run on across rounds, so each direction covers 1..rounds*putsEach, the range
      // count() checks. With putsEach 10, round 1 puts 11..20.
      payload["n"] = round * putsEach + n;
      // A full outbox is back-pressure, not a loss: as its contract says,
      // the put goes again once earlier ones are acknowledged (a slow,
      // restarting relay on a loaded machine can hold many).
      const auto giveUp = std::chrono::steady_clock::now() + 120s;
      for (;;) {
        try {
          from.put(to, payload, Values(), Inbox::NO_INBOX,
                   Callback([&outcomes](const Values& result) { outcomes.outcome(result); }));
          // A put is counted only once put() has returned. A refused put is therefore neither a
          // put nor an outcome, which keeps the settle test outcomes >= puts reachable.
          outcomes.put();
        } catch (const orvex::outbox::OutboxFullException& e) {
          if (std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(20ms);
            continue;
          }
          ADD_FAILURE() << "put refused for two minutes: " << e.what();
        } catch (const std::exception& e) {
          ADD_FAILURE() << "put refused: " << e.what();
        }
        // Reached after an accepted put or a final refusal; only a full outbox before the deadline
        // loops again.
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
  };
  for (int round = 0; round < rounds; ++round) {
    std::thread aliceTalks(talk, std::ref(*alice), bobTag, std::ref(atBob), round);
    std::thread bobTalks(talk, std::ref(*bob), aliceTag, std::ref(atAlice), round);
    // The threshold is cumulative over rounds: with putsEach 10, round 2 waits for 25 puts, that
    // is 5 of its own.
    const int half = round * putsEach + putsEach / 2;
    // The wait's result is ignored, so midRound runs after 60 s even if the puts stall.
    atBob.waitUntil(60s, [half](const Tally& t) { return t.puts() >= half; });
    midRound(round);
    aliceTalks.join();
    bobTalks.join();
  }

  const int total = rounds * putsEach;
  const auto settle = std::chrono::seconds(settleSeconds);
  // The tallies are waited on one after the other, so settling can take up to twice settleSeconds.
  // A shortfall is not an error here; it shows in the figures as lost.
  for (Tally* tally : {&atAlice, &atBob}) {
    tally->waitUntil(settle, [total](const Tally& t) {
      return t.outcomes() >= t.puts() && t.deliveries() >= static_cast<std::size_t>(total);
    });
  }
  // Late repeats would show within a moment.
  std::this_thread::sleep_for(300ms);
  alice.reset();
  bob.reset();
  ExchangeFigures figures;
  figures.rounds = rounds;
  atAlice.count(total, figures);
  atBob.count(total, figures);
  return figures;
}

void report(const std::string& what, const ExchangeFigures& f) {
  std::cerr << "[ fault    ] " << what << ": rounds " << f.rounds << ", puts " << f.puts
            << ", stored " << f.stored << ", failed " << f.failed << ", lost " << f.lost
            << ", duplicates " << f.duplicates << ", out of order " << f.outOfOrder << "\n";
  ::testing::Test::RecordProperty("rounds", f.rounds);
  ::testing::Test::RecordProperty("puts", f.puts);
  ::testing::Test::RecordProperty("lost", f.lost);
  ::testing::Test::RecordProperty("duplicates", f.duplicates);
  ::testing::Test::RecordProperty("out_of_order", f.outOfOrder);
}

void expectEachPutOnce(const std::string& what, const ExchangeFigures& figures, int puts) {
  report(what, figures);
  EXPECT_EQ(figures.puts, puts);
  // Every accepted put must also be acknowledged as stored. Failures were already reported as test
  // failures when they arrived.
  EXPECT_EQ(figures.stored, figures.puts);
  EXPECT_EQ(figures.lost, 0);
  EXPECT_EQ(figures.duplicates, 0);
  EXPECT_EQ(figures.outOfOrder, 0);
}

}  // namespace kova_test
