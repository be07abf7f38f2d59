// The session layer while the key server does not answer: sends that wait
// for peers' certificates hold no thread or socket of their own.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <thread>

#include "cryptobox/public_key_lookup_crypto_cache.h"
#include "integration/zizirazur_fixture.h"
#include "support/log_capture.h"

namespace kova_test {
namespace {

using namespace std::chrono_literals;
using orvex::cryptobox::PublicKeyLookupCryptoCache;
using orvex::outbox::Inbox;

std::size_t entries(const char* directory) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++count;
  return count;
}

std::size_t threads() { return entries("/proc/self/task"); }
std::size_t descriptors() { return entries("/proc/self/fd"); }

using ZizirazurKeyServerOutage = ZizirazurTest;

// 100 sends to different peers nobody has looked up yet, while the key
// server is frozen (it accepts connections in the kernel and never
// answers): the process holds a few more threads and descriptors, not one
// of each per send; once the server resumes, every send completes (here with
// the key server's "unknown user", as the peers never registered).
TEST_F(ZizirazurKeyServerOutage, WaitingSendsHoldNoThreadOrSocketOfTheirOwn) {
  constexpr std::size_t SENDS = 100;
  // Two threads per lookup at most (the lookup's and its resolver's), and a
  // few send workers; a lookup's HTTPS exchange holds its socket and its
  // event loop's epoll, eventfd and timerfd descriptors.
  constexpr std::size_t MORE_THREADS = 2 * PublicKeyLookupCryptoCache::MAX_LOOKUPS + 4;
  constexpr std::size_t MORE_DESCRIPTORS = 4 * PublicKeyLookupCryptoCache::MAX_LOOKUPS + 4;
  LogCapture quiet;  // a line per failed lookup
  const std::string alice = newUid();
  auto a = open(alice, "alice", {.handshakeTimeoutMs = 120000});
  startAll({a.get()});
  const std::size_t threadsBefore = threads();
  const std::size_t descriptorsBefore = descriptors();

  ::kill(server_->pid(), SIGSTOP);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{server_->pid()};
  Errors errors;
  for (std::size_t i = 0; i < SENDS; ++i) {
    a->putUsingLongTermKeys(newUid(), text("hello"), orvex::Values(), Inbox::NO_INBOX,
                            errors.callback());
  }
  // The sends are under way: their lookups are queued or connected.
  std::size_t threadsWaiting = 0;
  std::size_t descriptorsWaiting = 0;
  for (int sample = 0; sample < 10; ++sample) {
    std::this_thread::sleep_for(100ms);
    threadsWaiting = std::max(threadsWaiting, threads());
    descriptorsWaiting = std::max(descriptorsWaiting, descriptors());
  }
  EXPECT_TRUE(errors.messages().empty());
  EXPECT_LE(threadsWaiting, threadsBefore + MORE_THREADS)
      << threadsBefore << " threads before the sends";
  EXPECT_LE(descriptorsWaiting, descriptorsBefore + MORE_DESCRIPTORS)
      << descriptorsBefore << " descriptors before the sends";
  std::cerr << "threads " << threadsBefore << " -> " << threadsWaiting << ", descriptors "
            << descriptorsBefore << " -> " << descriptorsWaiting << " while " << SENDS
            << " sends wait\n";

  ::kill(server_->pid(), SIGCONT);
  ASSERT_TRUE(errors.await(SENDS, 120s)) << errors.messages().size() << " of " << SENDS;
  for (const std::string& message : errors.messages()) {
    EXPECT_NE(message.find("The key server knows no user"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace kova_test
