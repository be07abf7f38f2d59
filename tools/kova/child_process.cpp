/*
 * Runs a server program as a child process and watches it. SignalWatch blocks INT, TERM, HUP and
 * CHLD and delivers them through a non-blocking signalfd, so a stop request or a child state
 * change is learned by reading a descriptor instead of in a handler. ChildProcess forks and execs
 * the program with its stdout on a pipe: readLines drains whatever output is ready, exited polls
 * for the exit status without blocking, and stop escalates from SIGTERM to SIGKILL. listeningPort
 * pulls the port out of an output line that contains READY_MARK.
 */
#include "child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <thread>

#include "command.h"

namespace kova_cli {
namespace {

constexpr const char* READY_MARK = "listening on ";
constexpr std::chrono::milliseconds REAP_STEP{10};
// 127 is the status shells report for a command that could not be run, so a failed exec reads the
// same in howItEnded.
constexpr int EXEC_FAILED = 127;

sigset_t watchedSignals() {
  sigset_t set;
  ::sigemptyset(&set);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) ::sigaddset(&set, signal);
  return set;
}

}  // namespace

SignalWatch::SignalWatch() {
  const sigset_t set = watchedSignals();
  // The signals must be blocked before signalfd is made, or their default actions (SIGINT ends the
  // process) would still run instead of queuing them on the descriptor.
  if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
    throw Failure(std::string("cannot block signals: ") + ::strerror(errno));
  fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd_ < 0) {
    // errno is saved because sigprocmask may overwrite it.
    const int error = errno;
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    throw Failure(std::string("cannot watch signals: ") + ::strerror(error));
  }
}

SignalWatch::~SignalWatch() {
  ::close(fd_);
  const sigset_t set = watchedSignals();
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

SignalWatch::Signal SignalWatch::take() {
  signalfd_siginfo info{};
  const ssize_t n = ::read(fd_, &info, sizeof info);
  // A short read, such as EAGAIN when nothing is pending on the non-blocking descriptor, gives
  // kNone.
  if (n != static_cast<ssize_t>(sizeof info)) return Signal::kNone;
  if (info.ssi_signo == SIGCHLD) return Signal::kChild;
  // Every watched signal except SIGCHLD counts as a stop request, and the flag stays set.
  stopRequested_ = true;
  return Signal::kStop;
}

ChildProcess::ChildProcess(std::string name, const std::vector<std::string>& argv)
    : name_(std::move(name)) {
  // Everything the child needs is prepared before fork(): between fork and
  // exec only async-signal-safe calls are made.
  std::vector<char*> args;
  // copies owns the strings args points into and lives until execv in the child.
  std::vector<std::string> copies(argv);
  for (std::string& arg : copies) args.push_back(arg.data());
  args.push_back(nullptr);
  // Taken before fork, so the child can tell whether its parent died before PR_SET_PDEATHSIG took
  // effect.
  const pid_t parent = ::getpid();

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
    throw Failure("cannot start " + name_ + ": " + ::strerror(errno));
  // The server's stdin is /dev/null, so it never reads the terminal.
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) {
    const int error = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    throw Failure("cannot start " + name_ + ": " + ::strerror(error));
  }
  pid_ = ::fork();
  // In its own process group the child does not get the terminal's SIGINT directly; the parent
  // decides when it stops.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(EXEC_FAILED);  // the parent is already gone
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(pipe_fds[1], STDOUT_FILENO);  // dup2 clears close-on-exec
    // Nothing else of this process goes with the server: Asio's sockets
    // carry no close-on-exec flag, and a link kept open by a server would
    // never close for its peer.
    if (::close_range(3, ~0U, 0) != 0) {
      // Fallback that closes descriptors one by one when close_range fails, for example on a
      // kernel without it.
      for (int fd = 3; fd < 65536; ++fd) ::close(fd);
    }
    // The blocked mask survives exec; clearing it lets the server receive SIGTERM and SIGINT
    // normally.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);  // an ignored signal would stay ignored across exec
    ::execv(args[0], args.data());
    ::_exit(EXEC_FAILED);
  }
  // fork's errno is saved before close can change it. Closing the parent's write end lets the read
  // end see EOF once the child closes its stdout.
  const int error = errno;
  ::close(null_fd);
  ::close(pipe_fds[1]);
  if (pid_ < 0) {
    ::close(pipe_fds[0]);
    throw Failure("cannot start " + name_ + ": " + ::strerror(error));
  }
  outputFd_ = pipe_fds[0];
  ::fcntl(outputFd_, F_SETFL, ::fcntl(outputFd_, F_GETFL) | O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  stop();
  if (outputFd_ >= 0) ::close(outputFd_);
}

std::vector<std::string> ChildProcess::readLines() {
  std::vector<std::string> lines;
  if (outputFd_ < 0) return lines;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(outputFd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;  // nothing more for now
    if (n == 0) {
      ::close(outputFd_);
      outputFd_ = -1;
      break;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
  // Complete lines are split off; a partial last line waits in pending_ until the pipe closes.
  // Example: pending "a\nb" yields "a" and keeps "b".
  for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
    lines.push_back(pending_.substr(0, end));
    pending_.erase(0, end + 1);
  }
  if (outputFd_ < 0 && !pending_.empty()) {
    lines.push_back(pending_);
    pending_.clear();
  }
  return lines;
}

bool ChildProcess::exited() {
  if (status_) return true;
  if (pid_ <= 0) return true;
  int status = 0;
  const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
  // waitpid returns 0 while the child runs; once reaped, the status is cached because the pid
  // cannot be waited on again.
  if (reaped == pid_) status_ = status;
  return status_.has_value();
}

std::string ChildProcess::howItEnded() const {
  if (!status_) return "";
  // A child that called exit(3) gives "exit status 3"; one ended by SIGKILL gives "killed by
  // signal 9".
  if (WIFEXITED(*status_)) return "exit status " + std::to_string(WEXITSTATUS(*status_));
  if (WIFSIGNALED(*status_)) return "killed by signal " + std::to_string(WTERMSIG(*status_));
  return "ended";
}

bool ChildProcess::endedCleanly() const {
  return status_ && WIFEXITED(*status_) && WEXITSTATUS(*status_) == 0;
}

bool ChildProcess::stop(std::chrono::milliseconds grace) {
  // A child already reaped, or never started, counts as stopped within the grace period.
  if (pid_ <= 0 || exited()) return true;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (exited()) return true;
    std::this_thread::sleep_for(REAP_STEP);
  }
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
  return false;
}

std::optional<unsigned short> listeningPort(const std::string& line) {
  const auto mark = line.find(READY_MARK);
  const auto colon = line.rfind(':');
  if (mark == std::string::npos || colon == std::string::npos || colon < mark) return std::nullopt;
  std::string digits = line.substr(colon + 1);
  while (!digits.empty() && (digits.back() == '\r' || digits.back() == ' ')) digits.pop_back();
  unsigned port = 0;
  const char* end = digits.data() + digits.size();
  const auto [stop, error] = std::from_chars(digits.data(), end, port);
  // Rejects an empty tail, trailing non-digits, port 0 and values above 65535.
  if (digits.empty() || error != std::errc() || stop != end || port == 0 || port > 65535)
    return std::nullopt;
  return static_cast<unsigned short>(port);
}

}  // namespace kova_cli
