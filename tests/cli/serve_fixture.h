#pragma once

#include <regex>
#include <stdexcept>
#include <string>

#include "cli/kova_process.h"

namespace kova_test {

// The key server's first start makes RSA keys; instrumented builds are slow.
inline constexpr std::chrono::seconds READY_TIMEOUT{90};
inline constexpr std::chrono::seconds STOP_TIMEOUT{30};
inline constexpr const char* READY = "Ready. Stop with Ctrl-C.";

// A running `kova serve` on ephemeral ports, with what it printed.
class Serve {
 public:
  explicit Serve(const std::string& data)
      : process_({"serve", "--data", data, "--relay-port", "0", "--keyserver-port", "0"}) {
    process_.waitForLine(READY, READY_TIMEOUT);
    const std::string& out = process_.out();
    std::smatch m;
    if (!std::regex_search(out, m,
                           std::regex("kova-relay on 127\\.0\\.0\\.1:(\\d+) \\(pid (\\d+)")))
      throw std::runtime_error("no relay line in: " + out);
    relayPort = static_cast<unsigned short>(std::stoi(m[1]));
    relayPid = std::stoi(m[2]);
    if (!std::regex_search(
            out, m, std::regex("kova-keyserver on https://127\\.0\\.0\\.1:(\\d+) \\(pid (\\d+)")))
      throw std::runtime_error("no key server line in: " + out);
    keyServerPort = static_cast<unsigned short>(std::stoi(m[1]));
    keyServerPid = std::stoi(m[2]);
  }

  KovaProcess& process() { return process_; }
  // Sends `signal` and returns the exit status.
  int stop(int signal) {
    process_.signal(signal);
    return process_.wait(STOP_TIMEOUT);
  }

  unsigned short relayPort = 0;
  unsigned short keyServerPort = 0;
  pid_t relayPid = -1;
  pid_t keyServerPid = -1;

 private:
  KovaProcess process_;
};

}  // namespace kova_test
