#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kova_cli {

// Blocks SIGINT, SIGTERM, SIGHUP and SIGCHLD for the life of the object and
// delivers them through a descriptor that poll() can watch, so that a stop
// request or a child's end is seen between two steps instead of interrupting
// one. Children started while it lives get the normal signal mask back.
class SignalWatch {
 public:
  enum class Signal { kNone, kStop, kChild };

  SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  ~SignalWatch();

  int fd() const { return fd_; }
  // The next pending signal, without waiting.
  Signal take();
  // Whether a stop was requested (kept once seen).
  bool stopRequested() const { return stopRequested_; }

 private:
  int fd_ = -1;
  bool stopRequested_ = false;
};

// A reference server run as a child process: standard input from
// /dev/null, standard output a pipe read here, standard error shared with
// this process. It runs in a process group of its own, so a Ctrl-C on the
// terminal reaches only this process, which then stops its children in
// order; should this process die, the kernel sends the child SIGTERM.
class ChildProcess {
 public:
  // Starts `argv` (argv[0] is the program's path). Throws Failure.
  ChildProcess(std::string name, const std::vector<std::string>& argv);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // stop() with the default grace.
  ~ChildProcess();

  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }
  // Read end of the child's standard output; -1 once it has closed.
  int outputFd() const { return outputFd_; }

  // Reads what the child has written and returns the complete lines.
  // Closes outputFd() at end of file.
  std::vector<std::string> readLines();

  // Reaps the child if it has ended, without waiting. True once it has.
  bool exited();
  // "exit status N" or "killed by signal N"; empty while it runs.
  std::string howItEnded() const;
  // True when it ended with status 0.
  bool endedCleanly() const;

  // SIGTERM, then waits up to `grace` for it to end; SIGKILL after that.
  // Returns true when it ended within the grace period.
  bool stop(std::chrono::milliseconds grace = DEFAULT_GRACE);

  static constexpr std::chrono::milliseconds DEFAULT_GRACE{10000};

 private:
  std::string name_;
  pid_t pid_ = -1;
  int outputFd_ = -1;
  std::string pending_;
  std::optional<int> status_;
};

// The port in a server's readiness line "listening on HOST:PORT" (text
// before it, such as terminal escapes, is skipped), or nothing when `line`
// is not one.
std::optional<unsigned short> listeningPort(const std::string& line);

}  // namespace kova_cli
