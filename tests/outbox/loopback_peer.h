#pragma once

// A scripted peer on 127.0.0.1 for socket-level tests: accepts one link at a
// time and reads or writes exact byte counts, each step bounded in time.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "orvex/log.h"
#include "orvex/values.h"
#include "outbox/util.h"
#include "support/log_capture.h"

namespace kova_test {

class LoopbackPeer {
 public:
  using tcp = boost::asio::ip::tcp;

  // Listens on `port` (0: any free port).
  explicit LoopbackPeer(int port = 0)
      : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                     static_cast<unsigned short>(port))) {}

  int port() const { return acceptor_.local_endpoint().port(); }
  // The client's port on the current link.
  unsigned short remotePort() const { return socket_->remote_endpoint().port(); }

  // Waits for the next link (the previous one is dropped).
  void accept(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    socket_.emplace(io_);
    bool done = false;
    boost::system::error_code error;
    acceptor_.async_accept(*socket_, [&](const boost::system::error_code& e) {
      error = e;
      done = true;
    });
    runUntil(done, limit, "accept");
    if (error) throw std::runtime_error("accept: " + error.message());
  }

  // True when no new link arrives within `limit`; the current link stays.
  bool noNewLink(std::chrono::milliseconds limit) {
    tcp::socket other(io_);
    bool done = false;
    acceptor_.async_accept(other, [&](const boost::system::error_code&) { done = true; });
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      io_.run_for(std::chrono::milliseconds(20));
      io_.restart();
    }
    if (done) return false;
    boost::system::error_code ignored;
    acceptor_.cancel(ignored);
    while (!done) io_.run_one();
    return true;
  }

  // Exactly `count` bytes from the link.
  std::string read(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string data(count, '\0');
    bool done = false;
    boost::system::error_code error;
    boost::asio::async_read(*socket_, boost::asio::buffer(data),
                            [&](const boost::system::error_code& e, std::size_t) {
                              error = e;
                              done = true;
                            });
    runUntil(done, limit, "read");
    if (error) throw std::runtime_error("read: " + error.message());
    return data;
  }

  // Bytes up to and including the first `delimiter`.
  std::string readUntil(const std::string& delimiter) {
    std::string data;
    while (data.size() < delimiter.size() ||
           data.compare(data.size() - delimiter.size(), delimiter.size(), delimiter) != 0) {
      data += read(1);
    }
    return data;
  }

  // One framed packet, returned as the signed packet (header removed).
  std::string readPacket() {
    const std::string header = read(orvex::outbox::Util::HEADER_LENGTH);
    const int length = orvex::outbox::Util::getPacketLength(header);
    return read(static_cast<std::size_t>(length));
  }

  // The record of the next packet, checked against `privateKey`.
  orvex::Values readRecord(const std::string& privateKey) {
    const std::string packet = readPacket();
    orvex::Values record;
    if (!orvex::outbox::Util::fromPacket(packet, privateKey, record)) {
      throw std::runtime_error("packet does not authenticate");
    }
    return record;
  }

  void send(const std::string& bytes) { boost::asio::write(*socket_, boost::asio::buffer(bytes)); }

  // Whether the client has sent bytes not read yet.
  bool hasInput() {
    boost::system::error_code error;
    return socket_->available(error) > 0 && !error;
  }

  void close() {
    boost::system::error_code ignored;
    if (socket_) socket_->close(ignored);
    socket_.reset();
  }

  // True when the peer has closed its side (or the link broke) within the
  // limit.
  bool closedByPeer(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    char byte = 0;
    bool done = false;
    boost::system::error_code error;
    socket_->async_read_some(boost::asio::buffer(&byte, 1),
                             [&](const boost::system::error_code& e, std::size_t) {
                               error = e;
                               done = true;
                             });
    runUntil(done, limit, "wait for close");
    return static_cast<bool>(error);
  }

 private:
  void runUntil(bool& done, std::chrono::milliseconds limit, const char* what) {
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      io_.run_for(std::chrono::milliseconds(20));
      io_.restart();
    }
    if (!done) {
      // Abandon the operation so its handler cannot touch this frame later.
      boost::system::error_code ignored;
      acceptor_.cancel(ignored);
      if (socket_) socket_->cancel(ignored);
      io_.run_for(std::chrono::milliseconds(100));
      throw std::runtime_error(std::string("timed out: ") + what);
    }
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::optional<tcp::socket> socket_;
};

}  // namespace kova_test
