#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kova_test {

// What a child gets beside its arguments.
struct ChildSetup {
  // Standard input is this file (empty: /dev/null).
  std::string input;
  // Environment variables set (or replaced) in the child, as "NAME=value".
  std::vector<std::string> environment;
};

// The `kova` command (or another tool) built in this tree, run as a child process with its
// standard output and standard error captured (standard input /dev/null unless chosen).
// Dropping it kills a process still running and reaps it.
class KovaProcess {
 public:
  explicit KovaProcess(const std::vector<std::string>& arguments,
                       const std::string& program = "kova", const ChildSetup& setup = {});
  KovaProcess(const KovaProcess&) = delete;
  KovaProcess& operator=(const KovaProcess&) = delete;
  ~KovaProcess();

  // Waits until a line of standard output contains `text` and returns that
  // line; throws std::runtime_error (with everything seen so far) when the
  // process ends first or `timeout` passes.
  std::string waitForLine(const std::string& text, std::chrono::milliseconds timeout);
  void signal(int number);
  // Waits for the end (reading its output meanwhile) and returns the exit
  // status; a process killed by a signal gives 128 + the signal. Throws
  // std::runtime_error after `timeout`.
  int wait(std::chrono::milliseconds timeout);

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Reads what is available within `timeout`; false once both pipes closed.
  bool pump(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  bool reaped_ = false;
  int status_ = 0;
};

struct KovaResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `kova arguments...` (or `program arguments...`) to its end (at most
// `timeout`).
KovaResult runKova(const std::vector<std::string>& arguments,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20),
                   const std::string& program = "kova", const ChildSetup& setup = {});

// True when `text` is exactly one line (one line feed, at its end).
bool isOneLine(const std::string& text);

// Whether a process with this id still exists.
bool processExists(pid_t pid);

}  // namespace kova_test
