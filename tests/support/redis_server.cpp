/*
 * Runs a throwaway redis-server for tests as a child process. The constructor picks a free port
 * and calls start, which locates the program, forks it with persistence off and polls command with
 * PING until it answers. command opens a new hiredis connection for each call and flattens the
 * reply into strings. stop ends the child with SIGTERM and then SIGKILL. pid_ guards start and
 * stop, so each one returns early when the server is already in that state.
 */
#include "support/redis_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "support/child_fds.h"

namespace kova_test {
namespace {

std::string findRedisServer() {
  std::vector<std::string> directories;
  if (const char* path = std::getenv("PATH")) {
    std::string text = path;
    std::size_t start = 0;
    while (start <= text.size()) {
      const auto end = text.find(':', start);
      directories.push_back(text.substr(start, end == std::string::npos ? end : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  // PATH comes first, and the fixed directories serve as fallbacks when PATH is unset or lacks the
  // program. Empty PATH entries are skipped.
  directories.insert(directories.end(), {"/usr/bin", "/usr/sbin", "/usr/local/bin"});
  for (const auto& directory : directories) {
    const std::string candidate = directory + "/redis-server";
    if (!directory.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error(
      "redis-server not found: the relay's Redis tests need it (Debian package redis-server, "
      "installed by scripts/install-deps.sh)");
}

// Binding to port 0 lets the kernel choose an unused loopback port, which getsockname reads back;
// the socket is closed so redis-server can bind the port.
unsigned short freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

struct ContextFree {
  void operator()(redisContext* context) const { redisFree(context); }
};
struct ReplyFree {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};

// Appends depth first, so nested arrays come out as one flat list, and status and string replies
// give their text. An error reply at any depth throws.
void flatten(const redisReply* reply, std::vector<std::string>& out) {
  switch (reply->type) {
    case REDIS_REPLY_ARRAY:
      for (std::size_t i = 0; i < reply->elements; ++i) flatten(reply->element[i], out);
      break;
    case REDIS_REPLY_INTEGER:
      out.push_back(std::to_string(reply->integer));
      break;
    case REDIS_REPLY_NIL:
      out.emplace_back();
      break;
    case REDIS_REPLY_ERROR:
      throw std::runtime_error("Redis: " + std::string(reply->str, reply->len));
    default:
      out.emplace_back(reply->str, reply->len);
  }
}

}  // namespace

RedisServer::RedisServer() {
  port_ = freePort();
  start();
}

RedisServer::~RedisServer() { stop(); }

std::string RedisServer::url() const { return "redis://127.0.0.1:" + std::to_string(port_) + "/0"; }

void RedisServer::start() {
  if (pid_ > 0) return;
  const std::string program = findRedisServer();
  const std::string log = dir_.file("redis.log");
  // "--save" with an empty value turns off snapshots and "--appendonly no" turns off the append
  // log, so a restarted server starts empty.
  std::vector<std::string> argv{
      program,  "--port", std::to_string(port_), "--bind",    "127.0.0.1",
      "--save", "",       "--appendonly",        "no",        "--daemonize",
      "no",     "--dir",  dir_.path(),           "--logfile", log};
  const std::vector<char*> args = execArguments(argv);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Standard input and output go to /dev/null while standard error stays the test's; the server
    // writes its log to the --logfile path.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
    }
    execChild(parent, args);
  }
  // Polls every 10 ms for up to 10 s. Connection failures are swallowed while the server starts,
  // but a child that has exited is reported at once with its log.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("redis-server exited at start: " + readFile(log));
    }
    try {
      if (command({"PING"}) == std::vector<std::string>{"PONG"}) return;
    } catch (const std::runtime_error&) {
    }
    if (std::chrono::steady_clock::now() > deadline) {
      stop();
      throw std::runtime_error("redis-server did not answer: " + readFile(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void RedisServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // 500 tries at 10 ms give SIGTERM about 5 s before SIGKILL.
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::vector<std::string> RedisServer::command(const std::vector<std::string>& arguments) const {
  // The same 5 s limit applies to connecting and, through redisSetTimeout, to waiting for the
  // reply.
  const timeval timeout{5, 0};
  const std::unique_ptr<redisContext, ContextFree> context(
      redisConnectWithTimeout("127.0.0.1", port_, timeout));
  if (!context || context->err != 0)
    throw std::runtime_error("cannot reach redis-server on port " + std::to_string(port_));
  redisSetTimeout(context.get(), timeout);
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  // Passing explicit lengths to redisCommandArgv sends each argument unchanged, so arguments may
  // hold spaces or zero bytes.
  for (const auto& argument : arguments) {
    argv.push_back(argument.data());
    lengths.push_back(argument.size());
  }
  const std::unique_ptr<redisReply, ReplyFree> reply(static_cast<redisReply*>(
      redisCommandArgv(context.get(), static_cast<int>(argv.size()), argv.data(), lengths.data())));
  // A null reply means the connection failed or timed out while sending or reading.
  if (!reply) throw std::runtime_error("redis-server did not reply");
  std::vector<std::string> out;
  flatten(reply.get(), out);
  return out;
}

bool relaySuitesOnRedis() {
  const char* store = std::getenv("KOVA_TEST_RELAY_STORE");
  return store != nullptr && std::string(store) == "redis";
}

}  // namespace kova_test
