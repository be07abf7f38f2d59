#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvex/values.h"
#include "support/redis_server.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace kova_test {

// An API key pair listed in the relay's keys file.
struct TestKeys {
  std::string publicKey;
  std::string privateKey;
};

// Two pairs the relay knows and one it does not.
extern const TestKeys KEYS_A;
extern const TestKeys KEYS_B;
extern const TestKeys KEYS_UNKNOWN;

// A kova-relay process on 127.0.0.1 with a keys file (KEYS_A, KEYS_B) in a
// temporary directory, its state in a data directory there (SQLite) or in
// Redis. restart() stops it and starts a new process on the same port and
// state.
class RelayHarness {
 public:
  // On the store the suites run on (see relaySuitesOnRedis()); for Redis,
  // on a redis-server of its own.
  explicit RelayHarness(std::vector<std::string> extraArguments = {});
  // On `redis`, which other relays may share (one node of several).
  RelayHarness(RedisServer& redis, std::vector<std::string> extraArguments = {});
  RelayHarness(const RelayHarness&) = delete;
  RelayHarness& operator=(const RelayHarness&) = delete;

  unsigned short port() const { return port_; }
  // The Redis the relay keeps its state in; nullptr on SQLite.
  RedisServer* redis() const { return redis_; }
  // Where the SQLite store is (unused on Redis).
  const std::string& dataDir() const { return dataDir_; }
  const std::string& keysFile() const { return keysFile_; }
  void stop();
  void start();
  // Ends the process with SIGKILL: no shutdown of any kind.
  void kill();
  void restart() {
    stop();
    start();
  }

 private:
  RelayHarness(std::unique_ptr<RedisServer> ownRedis, RedisServer* redis,
               std::vector<std::string> extraArguments);

  TempDir dir_;
  std::string keysFile_;
  std::string dataDir_;
  std::vector<std::string> extra_;
  std::unique_ptr<RedisServer> ownRedis_;
  RedisServer* redis_ = nullptr;
  unsigned short port_ = 0;
  std::unique_ptr<ServerProcess> process_;
};

// A UID-shaped identifier: "~" + 40 hex digits derived from `seed`.
std::string testUid(const std::string& seed);
// {"text": value}
orvex::Values text(const std::string& value);
// A unit command record; empty `uid`/`parent` are left out.
orvex::Values unitCommand(const std::string& action, const std::string& uid,
                          const std::string& parent = "");
// {"action": "fetch"}, with "ticket" when one is given.
orvex::Values fetch(const std::string& ticket = "");

// A raw TCP link to the relay speaking framed packets, for tests of the
// service itself. Blocking with time limits; throws std::runtime_error on
// socket failures.
class RawLink {
 public:
  struct Received {
    orvex::Values record;
    bool authentic = false;  // the signature verifies under the link's key
    std::string signedPacket;
  };

  // A positive `receiveBuffer` shrinks the socket's receive buffer (set
  // before connecting, so the advertised window stays small). A
  // `sourceAddress` in 127.0.0.0/8 other than 127.0.0.1 makes the link come
  // from another peer as the relay sees it.
  explicit RawLink(unsigned short port, TestKeys keys = KEYS_A, int receiveBuffer = 0,
                   const std::string& sourceAddress = "");
  RawLink(const RawLink&) = delete;
  RawLink& operator=(const RawLink&) = delete;
  ~RawLink();

  // The port of this end of the link.
  unsigned short localPort() const;

  void sendRaw(const std::string& bytes);
  // Frames, signs (with the link's keys) and sends the record.
  void send(const orvex::Values& record);
  // The next framed packet, or nothing once `timeout` has passed or the
  // relay closed the link.
  std::optional<Received> receive(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Received packets until none arrives for `quiet`.
  std::vector<Received> receiveAll(
      std::chrono::milliseconds quiet = std::chrono::milliseconds(300));
  // The next HTTP response as (head, body), or nothing on time-out or close.
  std::optional<std::pair<std::string, std::string>> receiveHttp(
      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the relay closes the link within `timeout` (bytes that arrive
  // first are discarded).
  bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Binds and consumes the bind answer; returns it.
  orvex::Values bind(const std::string& uid);
  // Binds and starts the link's stream with a fetch (carrying `ticket` when
  // one is given), as the client does on every connect; returns the bind
  // answer. Nothing of the UID is sent on a link before its first fetch.
  orvex::Values subscribe(const std::string& uid, const std::string& ticket = "");
  // A put command to `target` as the client builds it.
  static orvex::Values putCommand(const std::string& target, const orvex::Values& payload,
                                  const std::string& myseq);

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  TestKeys keys_;
  std::string buffer_;
  bool eof_ = false;
};

}  // namespace kova_test
