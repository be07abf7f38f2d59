/*
 * Runs a program from the build tree as a child process and captures its standard output and
 * standard error, so tests can drive it from outside. The constructor builds the child's argv and
 * environment, forks, and connects the child's standard output and standard error to pipes. pump
 * reads whichever pipe has data into the out_ and err_ buffers. waitForLine and wait both loop on
 * pump until their own deadline, so output keeps being collected while a test waits, and wait
 * records the exit status once waitpid reaps the child. The destructor kills and reaps a child
 * that wait never reaped, and runKova combines construction and wait for a run to its end.
 */
#include "cli/kova_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "support/child_fds.h"
#include "support/server_process.h"

namespace kova_test {
namespace {

using Clock = std::chrono::steady_clock;

// Time left before the deadline, clamped at zero, so a deadline that has passed gives 0 and never
// a negative poll timeout.
std::chrono::milliseconds left(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

}  // namespace

KovaProcess::KovaProcess(const std::vector<std::string>& arguments, const std::string& program,
                         const ChildSetup& setup) {
  // argv[0] is toolPath(program), which execve below also uses as the file to run. The arg.data()
  // pointers stay valid because argv is not resized after this.
  std::vector<std::string> argv{toolPath(program)};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  // The environment is built before fork: only async-signal-safe calls after it.
  std::vector<std::string> environment;
  // Inherited variables are copied unless setup.environment has one with the same name (the text
  // before '='). setup's entries are appended afterwards, so when setup has NAME=x, the parent's
  // NAME is dropped and NAME=x is the only one left.
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string entry(*variable);
    const std::string name = entry.substr(0, entry.find('='));
    const bool replaced =
        std::any_of(setup.environment.begin(), setup.environment.end(),
                    [&](const std::string& own) { return own.substr(0, own.find('=')) == name; });
    if (!replaced) environment.push_back(entry);
  }
  environment.insert(environment.end(), setup.environment.begin(), setup.environment.end());
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps all four pipe ends out of the executed program. The dup2 copies onto
  // descriptors 1 and 2 do not carry the flag, so only those copies survive execve.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  // The parent's pid is taken before fork so that the child can hand it to dieWithParent.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // An input file that cannot be opened ends the child with 126, which keeps it distinct from
    // 127 when execve fails.
    const int in_fd = ::open(setup.input.empty() ? "/dev/null" : setup.input.c_str(), O_RDONLY);
    if (in_fd < 0) ::_exit(126);
    ::dup2(in_fd, STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    kova_test::dieWithParent(parent);
    kova_test::closeInheritedDescriptors();
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent keeps only the read ends. Closing its write ends just above is what lets read see
  // end of file once the child closes its own ends.
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
}

KovaProcess::~KovaProcess() {
  // A child that wait never reaped is killed and waited for here, so neither a running process nor
  // a zombie outlives the object.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool KovaProcess::pump(std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds;
  for (int fd : {out_fd_, err_fd_}) {
    if (fd >= 0) fds.push_back({fd, POLLIN, 0});
  }
  // With no pipe left open this returns false, which is what ends the read loops in waitForLine
  // and wait.
  if (fds.empty()) return false;
  // A poll timeout returns true with nothing read, so callers keep looping for as long as either
  // pipe is open.
  if (::poll(fds.data(), fds.size(), static_cast<int>(timeout.count())) <= 0) return true;
  for (const pollfd& p : fds) {
    if (p.revents == 0) continue;
    char buffer[4096];
    // Each ready pipe gets one read of up to 4096 bytes per call; larger output arrives over later
    // calls.
    const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
    // Zero bytes means end of file. That, or any error other than EINTR, closes the pipe and sets
    // its descriptor to -1, so it is not polled again.
    if (n > 0) {
      (p.fd == out_fd_ ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(p.fd);
      (p.fd == out_fd_ ? out_fd_ : err_fd_) = -1;
    }
  }
  return true;
}

std::string KovaProcess::waitForLine(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Only complete lines count.
    const auto at = out_.find(text);
    // A match counts only once a line feed follows it. The returned line then runs from just after
    // the previous line feed (or from the start of the buffer) up to that line feed, which is left
    // out.
    if (at != std::string::npos) {
      const auto end = out_.find('\n', at);
      if (end != std::string::npos) {
        const auto begin = out_.rfind('\n', at);
        return out_.substr(begin == std::string::npos ? 0 : begin + 1,
                           end - (begin == std::string::npos ? 0 : begin + 1));
      }
    }
    // Polls in steps of at most 200 ms, and throws once the deadline passes or both pipes close
    // before the text appears.
    if (left(deadline).count() == 0 ||
        !pump(std::min(left(deadline), std::chrono::milliseconds(200)))) {
      throw std::runtime_error("kova did not print '" + text + "'; output: " + out_ +
                               "; errors: " + err_);
    }
  }
}

void KovaProcess::signal(int number) { ::kill(pid_, number); }

int KovaProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!reaped_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      // A normal exit gives its exit code; a signal gives 128 plus the signal, so SIGKILL (9)
      // gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (left(deadline).count() == 0)
      throw std::runtime_error("kova did not end in time; output: " + out_ + "; errors: " + err_);
    // Reading keeps the child from blocking on a full pipe and paces the loop.
    if (!pump(std::chrono::milliseconds(20))) ::usleep(20000);
  }
  // What it wrote last; a server it left behind may hold standard error
  // open, so this ends after a short while in any case.
  const auto drained = Clock::now() + std::chrono::seconds(2);
  while (left(drained).count() > 0 &&
         pump(std::min(left(drained), std::chrono::milliseconds(100)))) {
  }
  return status_;
}

KovaResult runKova(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout,
                   const std::string& program, const ChildSetup& setup) {
  KovaProcess process(arguments, program, setup);
  KovaResult result;
  result.status = process.wait(timeout);
  result.out = process.out();
  result.err = process.err();
  return result;
}

bool isOneLine(const std::string& text) {
  // For example, "a\n" passes, while "", "a" and "a\nb\n" all fail.
  return !text.empty() && text.back() == '\n' && std::count(text.begin(), text.end(), '\n') == 1;
}

// kill with signal 0 only checks whether the process exists; any failure other than ESRCH, such as
// EPERM, still counts as existing.
bool processExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

}  // namespace kova_test
