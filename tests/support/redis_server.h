#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kova_test {

// A redis-server child process on 127.0.0.1 and a free port, with no
// persistence, working in a temporary directory. The constructor waits until
// it answers PING and throws std::runtime_error (saying what to install
// when redis-server is missing) otherwise. stop() and start() end and
// restart it on the same port; it starts empty again. Dropping it stops it.
class RedisServer {
 public:
  RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;
  ~RedisServer();

  unsigned short port() const { return port_; }
  // The server process (-1 while stopped).
  pid_t pid() const { return pid_; }
  // redis://127.0.0.1:PORT/0, as kova-relay --store takes it.
  std::string url() const;
  void start();
  void stop();

  // Runs one command; the reply flattened to strings (an array's elements
  // in order, integers in decimal, nil as ""). Throws std::runtime_error on
  // an error reply or a failed connection.
  std::vector<std::string> command(const std::vector<std::string>& arguments) const;

 private:
  TempDir dir_;
  unsigned short port_ = 0;
  pid_t pid_ = -1;
};

// The store the relay suites run their relays on: Redis when the
// environment variable KOVA_TEST_RELAY_STORE is "redis" (the test command
// runs them once that way and once on SQLite), SQLite otherwise.
bool relaySuitesOnRedis();

}  // namespace kova_test
