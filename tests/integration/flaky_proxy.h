#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <random>
#include <thread>

namespace kova_test {

// A TCP forwarder on 127.0.0.1 that stands between clients and a server on
// `targetPort` and cuts every link it carries at a random point: once a
// random number of bytes (from [minBytes, maxBytes], counting both
// directions) has passed, it closes both sides, possibly in the middle of a
// packet. A link whose server cannot be reached is closed at once. Runs on a
// thread of its own; the random sequence follows `seed`. With a budget no
// link reaches it forwards faithfully and only counts the links.
class FlakyProxy {
 public:
  FlakyProxy(unsigned short targetPort, unsigned seed, std::size_t minBytes, std::size_t maxBytes);
  FlakyProxy(const FlakyProxy&) = delete;
  FlakyProxy& operator=(const FlakyProxy&) = delete;
  ~FlakyProxy();

  unsigned short port() const { return port_; }
  // Links cut so far.
  int cuts() const { return cuts_.load(); }
  // Links accepted so far.
  int links() const { return links_.load(); }

 private:
  class Session;

  void accept();

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  const unsigned short targetPort_;
  unsigned short port_ = 0;
  std::mt19937 random_;  // I/O thread only
  std::uniform_int_distribution<std::size_t> budget_;
  std::atomic<int> cuts_{0};
  std::atomic<int> links_{0};
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace kova_test
