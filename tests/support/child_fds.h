#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kova_test {

// Closes every descriptor above standard error. Called in a forked child
// just before exec: sockets opened by Asio carry no close-on-exec flag, so a
// server started while a test's proxy or client has a link open would
// otherwise inherit that link and keep it alive after the test closed its
// own end (the peer then never sees the close). Async-signal-safe.
inline void closeInheritedDescriptors() {
  if (::close_range(3, ~0U, 0) == 0) return;
  // Kernels without close_range: close what the limit allows.
  const long limit = ::sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < (limit > 0 && limit < 65536 ? limit : 65536); ++fd)
    ::close(static_cast<int>(fd));
}

// Has the kernel kill this child when the thread that forked it ends. A test
// process that dies without running destructors (a sanitizer halting on a
// report, a crash) would otherwise leave its servers running, and they hold
// the test's output pipe open: the test runner then waits for its time-out
// instead of reporting the failure. Servers are started from the test's main
// thread. Async-signal-safe; `parent` is the forking process's pid.
inline void dieWithParent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died before the request took effect.
  if (::getppid() != parent) ::_exit(1);
}

// The argument vector execv wants, pointing into `argv`. Built before the
// fork: allocating in the child of a process with threads can hang on a lock
// another thread held when it forked.
inline std::vector<char*> execArguments(std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  return args;
}

// In a forked child, once its standard streams are set: dies with `parent`,
// keeps no other descriptor and runs `args`. Never returns.
[[noreturn]] inline void execChild(pid_t parent, const std::vector<char*>& args) {
  dieWithParent(parent);
  closeInheritedDescriptors();
  ::execv(args[0], args.data());
  ::_exit(127);
}

}  // namespace kova_test
