#pragma once

#include <sys/types.h>

#include <string>
#include <thread>
#include <vector>

namespace kova_test {

// A child process (a reference server) that reports readiness by printing
// "listening on HOST:PORT" as its first line of standard output. The
// constructor waits for that line (up to `timeout_ms`) and throws if the
// process exits or stays silent. Dropping it sends SIGTERM and reaps the
// child (SIGKILL after 5 s).
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> argv, int timeout_ms = 20000);
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess();

  const std::string& host() const { return host_; }
  unsigned short port() const { return port_; }
  pid_t pid() const { return pid_; }

  // SIGTERM, then wait; returns the exit status as waitpid reports it.
  int stop();
  // SIGKILL, then wait: the process gets no chance to clean up.
  void kill();

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::thread drain_;  // reads the child's output until it closes; joined on drop
  std::string host_;
  unsigned short port_ = 0;
};

// Absolute path of a tool built in this tree (tools/<name>).
std::string toolPath(const std::string& name);

}  // namespace kova_test
