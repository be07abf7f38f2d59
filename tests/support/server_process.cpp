#include "support/server_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/child_fds.h"

namespace kova_test {

ServerProcess::ServerProcess(std::vector<std::string> argv, int timeout_ms) {
  const std::vector<char*> args = execArguments(argv);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    execChild(parent, args);
  }
  ::close(pipe_fds[1]);
  stdout_fd_ = pipe_fds[0];

  // A constructor that throws runs no destructor: clean up here.
  auto fail = [this](const std::string& message) {
    stop();
    ::close(stdout_fd_);
    stdout_fd_ = -1;
    throw std::runtime_error(message);
  };
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd pfd{stdout_fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0) {
      fail("server did not report readiness: " + argv[0]);
    }
    char c;
    const ssize_t n = ::read(stdout_fd_, &c, 1);
    if (n <= 0) {
      fail("server exited before it was ready: " + argv[0] + " " + line);
    }
    line.push_back(c);
  }
  // The logger may clear the screen before the first line: skip escape codes.
  const std::string marker = "listening on ";
  const auto at = line.find(marker);
  const auto colon = line.rfind(':');
  if (at == std::string::npos || colon == std::string::npos || colon < at) {
    fail("unexpected first line from server: " + line);
  }
  host_ = line.substr(at + marker.size(), colon - at - marker.size());
  port_ = static_cast<unsigned short>(std::stoi(line.substr(colon + 1)));
  // Keep draining the child's output so it never blocks on a full pipe.
  const int fd = stdout_fd_;
  drain_ = std::thread([fd] {
    char buffer[4096];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
  });
}

int ServerProcess::stop() {
  if (pid_ <= 0) return 0;
  ::kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

void ServerProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

ServerProcess::~ServerProcess() {
  stop();
  // The child is gone, so its end of the pipe is closed (unless it left a
  // grandchild holding it) and the drain thread sees end of file.
  if (drain_.joinable()) drain_.join();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

std::string toolPath(const std::string& name) { return std::string(KOVA_TOOLS_DIR) + "/" + name; }

}  // namespace kova_test
