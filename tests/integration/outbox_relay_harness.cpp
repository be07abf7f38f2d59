/*
 * Test harness for the relay: RelayHarness writes a keys file and runs the relay tool as a
 * ServerProcess, backed by a Redis server when it has one and by a data directory otherwise. It
 * can be stopped, killed and started again. RawLink is a blocking TCP client that signs and sends
 * records. It splits incoming bytes, kept in one buffer shared by all its readers, into signed
 * packets or HTTP responses. The free functions build the command records the tests send.
 */
#include "integration/outbox_relay_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "outbox/util.h"

namespace kova_test {

using orvex::Values;
using orvex::outbox::Util;

const TestKeys KEYS_A{"pubA0123456789abcdef0123456789AA", "prvA0123456789abcdef0123456789AA"};
const TestKeys KEYS_B{"pubB0123456789abcdef0123456789BB", "prvB0123456789abcdef0123456789BB"};
const TestKeys KEYS_UNKNOWN{"pubX0123456789abcdef0123456789XX", "prvX0123456789abcdef0123456789XX"};

RelayHarness::RelayHarness(std::vector<std::string> extraArguments)
    : RelayHarness(relaySuitesOnRedis() ? std::make_unique<RedisServer>() : nullptr, nullptr,
                   std::move(extraArguments)) {}

RelayHarness::RelayHarness(RedisServer& redis, std::vector<std::string> extraArguments)
    : RelayHarness(nullptr, &redis, std::move(extraArguments)) {}

// redis_ is the owned server, or else the borrowed one; when both are null, start() gives the
// relay a data directory instead of a store URL.
RelayHarness::RelayHarness(std::unique_ptr<RedisServer> ownRedis, RedisServer* redis,
                           std::vector<std::string> extraArguments)
    : extra_(std::move(extraArguments)),
      ownRedis_(std::move(ownRedis)),
      redis_(ownRedis_ ? ownRedis_.get() : redis) {
  keysFile_ = dir_.file("keys");
  dataDir_ = dir_.file("data");
  // The file mixes a comment line, a blank line, a space and a tab as separators and a trailing
  // comment, so every start reads these forms.
  writeFile(keysFile_, "# test keys\n" + KEYS_A.publicKey + " " + KEYS_A.privateKey + "\n\n" +
                           KEYS_B.publicKey + "\t" + KEYS_B.privateKey +
                           "  # second application\n");
  start();
}

void RelayHarness::start() {
  // On a restart port_ still holds the port the previous process reported, so the new relay
  // listens where existing clients reconnect.
  std::vector<std::string> argv{toolPath("kova-relay"), "--listen",
                                "127.0.0.1:" + std::to_string(port_), "--keys", keysFile_};
  if (redis_ != nullptr) {
    argv.insert(argv.end(), {"--store", redis_->url()});
  } else {
    argv.insert(argv.end(), {"--data", dataDir_});
  }
  argv.insert(argv.end(), extra_.begin(), extra_.end());
  process_ = std::make_unique<ServerProcess>(argv);
  port_ = process_->port();
}

void RelayHarness::stop() { process_.reset(); }

// Unlike stop(), which only drops the process, this kills it first; the tests use it to stop the
// relay without warning mid-exchange.
void RelayHarness::kill() {
  if (process_) process_->kill();
  process_.reset();
}

std::string testUid(const std::string& seed) { return Util::hashIfTag("#" + seed, "test"); }

Values text(const std::string& value) { return Values::init("text", value); }

// An empty uid or parent leaves that field out of the command.
Values unitCommand(const std::string& action, const std::string& uid, const std::string& parent) {
  Values command;
  command["action"] = action;
  if (!uid.empty()) command["uid"] = uid;
  if (!parent.empty()) command["parent"] = parent;
  return command;
}

Values fetch(const std::string& ticket) {
  Values command = Values::init("action", "fetch");
  if (!ticket.empty()) command["ticket"] = ticket;
  return command;
}

RawLink::RawLink(unsigned short port, TestKeys keys, int receiveBuffer,
                 const std::string& sourceAddress)
    : keys_(std::move(keys)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  // The receive buffer is set before connect so it applies to this link.
  if (receiveBuffer > 0)
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (!sourceAddress.empty()) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (::inet_pton(AF_INET, sourceAddress.c_str(), &source.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot bind the link to " + sourceAddress);
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
  }
}

RawLink::~RawLink() {
  if (fd_ >= 0) ::close(fd_);
}

unsigned short RawLink::localPort() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("getsockname failed");
  return ntohs(address.sin_port);
}

void RawLink::sendRaw(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may write only part of the bytes, so the loop resumes at the offset. MSG_NOSIGNAL turns
    // a closed peer into an error that throws, rather than a SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
    sent += static_cast<std::size_t>(n);
  }
}

void RawLink::send(const Values& record) {
  sendRaw(Util::toPacket(record, keys_.publicKey, keys_.privateKey));
}

// One recv per call, waiting no later than deadline. It returns false on timeout, a past deadline,
// or end of stream, and eof_ then stays set, so later calls return false at once.
bool RawLink::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
  if (left <= 0) return false;
  pollfd pfd{fd_, POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) return false;
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<RawLink::Received> RawLink::receive(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A negative length means no usable header yet. With length 100, the packet is taken only once
    // HEADER_LENGTH + 100 bytes are buffered; any bytes after it stay for the next call.
    const int length = Util::getPacketLength(buffer_);
    if (length >= 0 && buffer_.size() >= Util::HEADER_LENGTH + static_cast<std::size_t>(length)) {
      Received received;
      received.signedPacket = buffer_.substr(Util::HEADER_LENGTH, static_cast<std::size_t>(length));
      buffer_.erase(0, Util::HEADER_LENGTH + static_cast<std::size_t>(length));
      received.record = Util::decode(received.signedPacket);
      // Authenticity is checked with this link's own private key.
      received.authentic = Util::auth(received.signedPacket, keys_.privateKey);
      return received;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

std::vector<RawLink::Received> RawLink::receiveAll(std::chrono::milliseconds quiet) {
  std::vector<Received> all;
  while (auto received = receive(quiet)) all.push_back(std::move(*received));
  return all;
}

std::optional<std::pair<std::string, std::string>> RawLink::receiveHttp(
    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto end = buffer_.find("\r\n\r\n");
    if (end != std::string::npos) {
      const int length = Util::getContentLength(buffer_.substr(0, end + 4));
      // Without a usable Content-Length the body is taken as empty.
      const std::size_t bodyLength = length < 0 ? 0 : static_cast<std::size_t>(length);
      if (buffer_.size() >= end + 4 + bodyLength) {
        std::pair<std::string, std::string> response{buffer_.substr(0, end + 4),
                                                     buffer_.substr(end + 4, bodyLength)};
        buffer_.erase(0, end + 4 + bodyLength);
        return response;
      }
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

bool RawLink::closedByPeer(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    // Data arriving while waiting is discarded; only end of stream before the deadline counts as
    // closed.
    buffer_.clear();
    if (!fill(deadline) && !eof_) return false;
  }
  return true;
}

Values RawLink::bind(const std::string& uid) {
  Values command;
  command["action"] = "bind";
  command["uid"] = uid;
  send(command);
  // The next packet is taken as the bind's answer; anything queued before it would be mistaken for
  // it.
  auto answer = receive();
  if (!answer) throw std::runtime_error("no answer to bind");
  return answer->record;
}

Values RawLink::subscribe(const std::string& uid, const std::string& ticket) {
  const Values answer = bind(uid);
  // Records the fetch brings are left in the buffer for later receive calls; the bind's answer is
  // what returns.
  send(fetch(ticket));
  return answer;
}

Values RawLink::putCommand(const std::string& target, const Values& payload,
                           const std::string& myseq) {
  Values command;
  command["to"] = target;
  // "to" and "target" both name the same UID, and "myseq" is what tests match delivered records
  // by.
  command["target"] = target;
  command["from"] = "#sender";
  command["myseq"] = myseq;
  command["payload"] = payload;
  return command;
}

}  // namespace kova_test
