// The key server under faults: frozen or gone while clients register and
// look up, and hostile or broken input on other connections while a
// well-behaved client is being served.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "keyserver_fixture.h"
#include "orvex/text.h"
#include "pki/public_key_lookup.h"
#include "support/abuser.h"
#include "support/log_capture.h"

namespace kova_test {
namespace {

using namespace std::chrono_literals;
using orvex::cryptobox::PublicKeyLookup;
namespace asio = boost::asio;

class KeyServerFault : public KeyServerTest {
 protected:
  // Starts the server again on the port it had, so clients made before
  // reach it unchanged.
  void restartOnSamePort() {
    const unsigned short port = server_->port();
    server_.reset();
    server_ = std::make_unique<ServerProcess>(serverArguments(port));
  }

  PublicKeyLookup lookupWithin(std::chrono::milliseconds limit) const {
    return PublicKeyLookup(url(), API_KEY, trustStore(), limit);
  }
};

// Runs `call` and expects it to throw the library's exception within
// `limit` (plus slack for the machine), with `reason` in the log.
void expectFailsWithin(const std::function<void()>& call, std::chrono::milliseconds limit,
                       const std::string& reason) {
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(call(), orvex::Exception);
  EXPECT_LT(std::chrono::steady_clock::now() - start, limit + 3s);
  EXPECT_TRUE(log.contains(reason)) << log.text();
}

// A frozen server accepts connections in the kernel and never answers: each
// call ends at its time limit and says so.
TEST_F(KeyServerFault, FrozenServerFailsWithinTheTimeLimitAndServesOnceResumed) {
  const std::string known = newUid();
  lookup().registerUID(known, "revocation");
  const PublicKeyLookup client = lookupWithin(1500ms);
  ::kill(server_->pid(), SIGSTOP);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{server_->pid()};

  expectFailsWithin([&] { client.fetch(known); }, 1500ms, "within 1500 ms");
  expectFailsWithin([&] { client.registerUID(newUid(), "revocation"); }, 1500ms, "within 1500 ms");

  ::kill(server_->pid(), SIGCONT);
  EXPECT_FALSE(client.fetch(known).getKey().empty());
  const std::string late = newUid();
  EXPECT_EQ(client.registerUID(late, "revocation").uid(), late);
}

// A server that is gone refuses connections: the calls fail at once with the
// reason; the same client works again once a new server runs on the port.
TEST_F(KeyServerFault, StoppedServerFailsClearlyAndServesOnceBack) {
  const std::string known = newUid();
  lookup().registerUID(known, "revocation");
  const PublicKeyLookup client = lookupWithin(5000ms);
  const unsigned short port = server_->port();
  EXPECT_EQ(WEXITSTATUS(server_->stop()), 0);

  expectFailsWithin([&] { client.fetch(known); }, 0ms, "Connection refused");
  expectFailsWithin([&] { client.registerUID(newUid(), "revocation"); }, 0ms, "Connection refused");

  server_ = std::make_unique<ServerProcess>(serverArguments(port));
  // What was registered before the stop is still known.
  EXPECT_FALSE(client.fetch(known).getKey().empty());
  const std::string late = newUid();
  EXPECT_EQ(client.registerUID(late, "revocation").uid(), late);
}

// Sends `bytes` over plain TCP and waits (at most `wait`) for the server to
// close.
void sendPlain(unsigned short port, const std::string& bytes, std::chrono::milliseconds wait) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  boost::system::error_code ignored;
  asio::write(socket, asio::buffer(bytes), ignored);
  const auto until = std::chrono::steady_clock::now() + wait;
  socket.non_blocking(true);
  char chunk[512];
  while (std::chrono::steady_clock::now() < until) {
    boost::system::error_code error;
    socket.read_some(asio::buffer(chunk), error);
    if (error && error != asio::error::would_block) return;
    std::this_thread::sleep_for(20ms);
  }
}

TEST_F(KeyServerFault, MalformedInputOnOtherConnectionsLeavesAWellBehavedClientServed) {
  const std::string known = newUid();
  lookup().registerUID(known, "revocation");
  const unsigned short port = server_->port();
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));

  asio::io_context idleIo;
  std::vector<asio::ip::tcp::socket> idle;
  for (int i = 0; i < 300; ++i) {
    idle.emplace_back(idleIo);
    idle.back().connect({asio::ip::make_address("127.0.0.1"), port});
  }

  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const auto request = [](const std::string& head, const std::string& body) {
    return "GET /pki/getUIDInfo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + head + "\r\n" + body;
  };
  // Inside TLS: requests that are cut short, lie about their length, nest
  // without end or are no HTTP at all.
  const std::vector<std::string> broken{
      request("Content-length: 1000\r\n", "{\"uid\":"),
      request("Content-length: 99999999999999\r\n", "{}"),
      request("Content-length: -5\r\n", "{}"),
      request("Content-length: " + std::to_string(deep.size()) + "\r\n", deep),
      request("Content-length: 20\r\n", "{\"uid\":{\"uid\":{\"uid\"}"),
      request(std::string(100000, 'X') + ": y\r\n", ""),
      "GET /pki/getUIDInfo HTTP/1.1\r\nContent-len",
      std::string(3000, '\0'),
  };
  // What the server answered to each, by request (its status line, or how
  // the exchange ended): never success, never an internal error.
  std::mutex answersMutex;
  std::vector<std::set<std::string>> answers(broken.size());  // guarded by answersMutex
  std::vector<std::unique_ptr<Abuser>> abusers;
  for (std::size_t i = 0; i < broken.size(); ++i) {
    abusers.push_back(std::make_unique<Abuser>([&, i](const std::atomic<bool>& stop) {
      while (!stop) {
        const std::string full = rawExchange(broken[i]);
        // Refusals of the service itself come as 200 with an "error" field.
        const std::string answer =
            statusLine(full) + (full.find("\"error\"") != std::string::npos ? " refused" : "");
        std::lock_guard<std::mutex> lock(answersMutex);
        answers[i].insert(answer);
      }
    }));
  }
  // Random bytes where a TLS handshake belongs, some starting like one.
  abusers.push_back(std::make_unique<Abuser>([port, seed](const std::atomic<bool>& stop) {
    std::mt19937 random(seed);
    for (int i = 0; !stop; ++i) {
      std::string noise(1 + random() % 8192, '\0');
      for (auto& c : noise) c = static_cast<char>(random());
      if (i % 2) noise.replace(0, std::min<std::size_t>(3, noise.size()), "\x16\x03\x01");
      sendPlain(port, noise, 300ms);
    }
  }));
  // A slow client: one byte of a handshake record a second.
  abusers.push_back(std::make_unique<Abuser>([port](const std::atomic<bool>& stop) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    const std::string hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    boost::system::error_code error;
    for (std::size_t i = 0; i < hello.size() && !stop && !error; ++i) {
      asio::write(socket, asio::buffer(hello.data() + i, 1), error);
      for (int step = 0; step < 20 && !stop; ++step) std::this_thread::sleep_for(50ms);
    }
  }));

  // Meanwhile the well-behaved client looks up and registers, each call
  // answered well within its limit.
  const PublicKeyLookup client = lookupWithin(5000ms);
  const auto until = std::chrono::steady_clock::now() + 5s;
  int rounds = 0;
  while (std::chrono::steady_clock::now() < until) {
    ++rounds;
    ASSERT_FALSE(client.fetch(known).getKey().empty()) << "round " << rounds;
    if (rounds % 5 == 0) {
      const std::string uid = newUid();
      ASSERT_EQ(client.registerUID(uid, "revocation").uid(), uid) << "round " << rounds;
    }
  }
  abusers.clear();  // waits for the server to end the broken exchanges (its request limit)
  EXPECT_GT(rounds, 5);
  for (std::size_t i = 0; i < broken.size(); ++i) {
    SCOPED_TRACE("broken request " + std::to_string(i));
    EXPECT_FALSE(answers[i].empty()) << "no answer and no close";
    for (const auto& answer : answers[i]) {
      EXPECT_TRUE(answer.rfind("HTTP/1.1 200", 0) == std::string::npos ||
                  answer.find(" refused") != std::string::npos)
          << answer;
      EXPECT_EQ(answer.rfind("HTTP/1.1 5", 0), std::string::npos);
    }
  }
  EXPECT_FALSE(lookup().fetch(known).getKey().empty());
}

}  // namespace
}  // namespace kova_test
