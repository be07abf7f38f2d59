#include "link.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>
#include <utility>

#include "outbox/tcp_keepalive.h"
#include "outbox/util.h"

namespace orvex::relay {
namespace {

constexpr const char* HTTP_GET = "GET ";
constexpr std::size_t HTTP_GET_LENGTH = 4;

std::string describe(const boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec) return "?";
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// One IPv4 address, or one IPv6 /64: a single host there commonly holds the
// whole prefix, so counting its addresses apart would count one peer many
// times.
std::string groupOf(const boost::asio::ip::tcp::socket& socket) {
  constexpr std::size_t IPV6_PREFIX_BYTES = 8;
  boost::system::error_code ec;
  const auto address = socket.remote_endpoint(ec).address();
  if (ec) return "?";
  if (address.is_v4()) return address.to_string();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + IPV6_PREFIX_BYTES, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace

Link::Link(boost::asio::ip::tcp::socket socket, LinkHandler& handler, std::size_t queueLimit,
           std::uint64_t id)
    : socket_(std::move(socket)),
      handler_(handler),
      queueLimit_(queueLimit),
      id_(id),
      peer_(describe(socket_)),
      addressGroup_(groupOf(socket_)),
      deadline_(socket_.get_executor()),
      idleTimer_(socket_.get_executor()) {
  boost::system::error_code ignored;
  socket_.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  outbox::TcpKeepAlive::enable(socket_);
}

void Link::start() {
  logLine(Severity::kDebug, "link " + std::to_string(id_) + " from " + peer_ + " opened");
  readSome();
}

void Link::readSome() {
  socket_.async_read_some(
      boost::asio::buffer(readBuffer_),
      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t size) {
        if (!self->open_ || self->closing_) return;
        if (ec) {
          self->close(ec == boost::asio::error::eof ? "closed by peer" : ec.message(),
                      Severity::kDebug);
          return;
        }
        self->onInput(self->readBuffer_.data(), size);
        if (self->open_ && !self->closing_) self->readSome();
      });
}

void Link::onInput(const char* data, std::size_t size) {
  if (mode_ != Mode::kUnknown) {
    dispatch(data, size);
    return;
  }
  // The first bytes decide for the link's whole life: a frame header, or the
  // one-shot HTTP form. "GET " may arrive split over several reads.
  sniffed_.append(data, size);
  const std::string get = HTTP_GET;
  if (sniffed_.front() == outbox::Util::HEADER_MARK) {
    mode_ = Mode::kFramed;
  } else if (sniffed_.size() < HTTP_GET_LENGTH && get.compare(0, sniffed_.size(), sniffed_) == 0) {
    return;
  } else if (sniffed_.compare(0, HTTP_GET_LENGTH, get) == 0) {
    mode_ = Mode::kHttp;
  } else {
    close("sent bytes that are neither a framed packet nor an HTTP request", Severity::kWarning);
    return;
  }
  const std::string first = std::move(sniffed_);
  sniffed_.clear();
  dispatch(first.data(), first.size());
}

void Link::dispatch(const char* data, std::size_t size) {
  if (mode_ == Mode::kFramed) {
    frames_.append(data, size);
    drainFrames();
  } else {
    requests_.append(data, size);
    drainRequests();
  }
}

void Link::drainFrames() {
  const auto self = shared_from_this();
  std::string packet;
  while (open_ && !closing_) {
    switch (frames_.next(packet)) {
      case FrameReader::Status::kNeedMore:
        return;
      case FrameReader::Status::kBroken:
        close("sent bytes that do not frame", Severity::kWarning);
        return;
      case FrameReader::Status::kPacket:
        handler_.onPacket(self, packet);
        break;
    }
  }
}

void Link::drainRequests() {
  const auto self = shared_from_this();
  HttpRequest request;
  while (open_ && !closing_) {
    switch (requests_.next(request)) {
      case HttpRequestReader::Status::kNeedMore:
        return;
      case HttpRequestReader::Status::kBroken:
        send(renderHttpResponse(400, "Bad Request", "", true));
        closeAfterFlush("sent a malformed HTTP request");
        return;
      case HttpRequestReader::Status::kRequest:
        handler_.onHttpRequest(self, request);
        break;
    }
  }
}

bool Link::send(std::string bytes, std::function<void()> written) {
  if (!open_ || closing_) return false;
  // An empty queue always takes one entry, so one large packet never counts
  // as a slow reader.
  if (!queue_.empty() && queuedBytes_ + bytes.size() > queueLimit_) {
    close("does not keep up: more than " + std::to_string(queueLimit_) + " bytes waiting",
          Severity::kWarning);
    return false;
  }
  queuedBytes_ += bytes.size();
  queue_.push_back({std::move(bytes), std::move(written)});
  if (!writing_) writeFront();
  return true;
}

void Link::writeFront() {
  // Everything queued goes out in one gathered write: a link that is sent
  // many small packets while it reads as fast as it can drains its queue in
  // as few system calls as the kernel's socket buffer allows.
  writing_ = true;
  inFlight_ = queue_.size();
  gather_.clear();
  gather_.reserve(inFlight_);
  for (const auto& outgoing : queue_) gather_.emplace_back(boost::asio::buffer(outgoing.bytes));
  boost::asio::async_write(
      socket_, gather_,
      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
        self->writing_ = false;
        const std::size_t done = std::exchange(self->inFlight_, 0);
        if (!self->open_) {
          self->queue_.clear();
          return;
        }
        if (ec) {
          self->close("write failed: " + ec.message(), Severity::kDebug);
          return;
        }
        // The continuations run after the queue is consistent: one of them
        // may queue more, or close the link.
        std::vector<std::function<void()>> written;
        for (std::size_t i = 0; i < done; ++i) {
          Outgoing& front = self->queue_.front();
          self->queuedBytes_ -= front.bytes.size();
          if (front.written) written.push_back(std::move(front.written));
          self->queue_.pop_front();
        }
        for (auto& continuation : written) {
          if (!self->open_) return;
          continuation();
        }
        if (!self->open_ || self->writing_) return;
        if (!self->queue_.empty()) {
          self->writeFront();
        } else if (self->closing_) {
          self->close(self->closeReason_);
        }
      });
}

void Link::closeAfterFlush(const std::string& reason) {
  if (!open_ || closing_) return;
  closing_ = true;
  closeReason_ = reason;
  if (!writing_ && queue_.empty()) close(reason);
}

void Link::setDeadline(std::chrono::milliseconds after, const std::string& reason) {
  if (!open_) return;
  const std::uint64_t generation = ++deadlineGeneration_;
  deadline_.expires_after(after);
  deadline_.async_wait(
      [self = shared_from_this(), generation, reason](const boost::system::error_code& ec) {
        if (ec || generation != self->deadlineGeneration_) return;
        self->close(reason, Severity::kInfo);
      });
}

void Link::watchIdle(std::chrono::milliseconds limit) {
  if (!open_ || idleLimit_.count() > 0 || limit.count() <= 0) return;
  idleLimit_ = limit;
  armIdleTimer(limit);
}

void Link::armIdleTimer(std::chrono::steady_clock::duration after) {
  // One timer per link, re-armed only when it fires: activity costs a clock
  // reading, not a timer operation.
  idleTimer_.expires_after(after);
  idleTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || !self->open_) return;
    const auto idle = std::chrono::steady_clock::now() - self->lastActivity_;
    if (idle >= self->idleLimit_) {
      self->close("idle for " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(idle).count()) +
                  " s");
      return;
    }
    self->armIdleTimer(self->idleLimit_ - idle);
  });
}

void Link::clearDeadline() {
  ++deadlineGeneration_;
  deadline_.cancel();
}

void Link::close(const std::string& reason, Severity severity) {
  if (!open_) return;
  open_ = false;
  clearDeadline();
  idleTimer_.cancel();
  logLine(severity, "link " + std::to_string(id_) + " from " + peer_ + " closed: " + reason);
  boost::system::error_code ignored;
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  // The entries in flight stay until their write completes, since it still
  // refers to their bytes; their continuations are dropped with the rest.
  if (writing_) {
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(inFlight_), queue_.end());
    for (auto& outgoing : queue_) outgoing.written = nullptr;
  } else {
    queue_.clear();
  }
  queuedBytes_ = 0;
  handler_.onClosed(*this);
}

}  // namespace orvex::relay
