#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "record_store.h"
#include "relay.h"

namespace orvex::relay {

// Accepts links on one address and hands them to the relay, purges expired
// records now and then, and stops everything on SIGINT or SIGTERM.
class Server {
 public:
  // How often expired records are looked for.
  static constexpr std::chrono::seconds PURGE_INTERVAL{60};
  static constexpr std::chrono::milliseconds ACCEPT_RETRY{100};

  // Resolves `host` (a name or a literal) and binds to the first address
  // that accepts; throws std::runtime_error when none does.
  Server(boost::asio::io_context& io, const std::string& host, unsigned short port, Relay& relay,
         RecordStore& records, std::chrono::seconds retention, std::size_t queueLimit);

  // The port actually bound (the system's pick for port 0).
  unsigned short port() const;
  // Starts accepting, purging and waiting for the stop signals.
  void start();
  // Stops accepting and closes every link; the event loop then runs dry.
  void stop();

 private:
  void accept();
  void purge();
  void schedulePurge();

  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::signal_set signals_;
  boost::asio::steady_timer purgeTimer_;
  boost::asio::steady_timer acceptRetry_;  // pause after a failed accept
  Relay& relay_;
  RecordStore& records_;
  const std::chrono::seconds retention_;
  const std::size_t queueLimit_;
  std::uint64_t nextLinkId_ = 1;
  bool stopped_ = false;
};

}  // namespace orvex::relay
