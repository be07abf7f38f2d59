/*
 * Sets up the relay's listening socket and drives, on one io_context, the accept loop, the
 * stop-signal handler and the periodic purge of expired records. The constructor resolves the host
 * and binds; start() arms the signal wait, runs one purge at once (which then re-arms its own
 * timer) and begins accepting, turning each accepted socket into a Link that is handed to the
 * relay. stop() sets stopped_, which every pending handler checks, so callbacks that still
 * complete after the cancellations do nothing more.
 */
#include "server.h"

#include <algorithm>
#include <csignal>
#include <memory>
#include <stdexcept>

#include "link.h"
#include "relay_log.h"
#include "wall_clock.h"

namespace orvex::relay {
namespace {

using boost::asio::ip::tcp;

// Strips one pair of square brackets so an IPv6 literal written as "[::1]" resolves as "::1"; a
// host shorter than two characters, or not bracketed at both ends, is returned as given.
std::string unbracketed(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

Server::Server(boost::asio::io_context& io, const std::string& host, unsigned short port,
               Relay& relay, RecordStore& records, std::chrono::seconds retention,
               std::size_t queueLimit)
    : acceptor_(io),
      signals_(io, SIGINT, SIGTERM),
      purgeTimer_(io),
      acceptRetry_(io),
      relay_(relay),
      records_(records),
      retention_(retention),
      queueLimit_(queueLimit) {
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  // passive asks for addresses meant for binding, and address_configured keeps only the families
  // the system has an address configured for.
  const auto results =
      resolver.resolve(unbracketed(host), std::to_string(port),
                       tcp::resolver::passive | tcp::resolver::address_configured, ec);
  if (ec) throw std::runtime_error("cannot resolve " + host + ": " + ec.message());
  std::string lastError = "no address";
  // Each candidate goes through open, reuse, bind and listen; the first that passes returns from
  // the constructor with the acceptor listening. On failure the acceptor is closed so the next
  // candidate can open it afresh, and only the last error is kept for the message.
  for (const auto& entry : results) {
    const tcp::endpoint endpoint = entry.endpoint();
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(boost::asio::socket_base::max_listen_connections, ec);
    if (!ec) return;
    lastError = endpoint.address().to_string() + ": " + ec.message();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }
  throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) + " (" +
                           lastError + ")");
}

unsigned short Server::port() const { return acceptor_.local_endpoint().port(); }

void Server::start() {
  signals_.async_wait([this](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    logLine(Severity::kInfo, "signal " + std::to_string(signal) + ": stopping");
    stop();
  });
  purge();
  accept();
}

void Server::stop() {
  if (stopped_) return;
  stopped_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  signals_.cancel(ignored);
  purgeTimer_.cancel();
  acceptRetry_.cancel();
  relay_.closeAll();
}

void Server::accept() {
  acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
    if (stopped_) return;
    if (ec) {
      // Running out of descriptors and the like pass; try again shortly
      // rather than spinning.
      logLine(Severity::kWarning, "accept failed: " + ec.message());
      acceptRetry_.expires_after(ACCEPT_RETRY);
      acceptRetry_.async_wait([this](const boost::system::error_code& waitError) {
        if (!waitError && !stopped_) accept();
      });
      return;
    }
    // Post-increment hands out link ids 1, 2, 3 and so on, in accept order.
    relay_.adopt(std::make_shared<Link>(std::move(socket), relay_, queueLimit_, nextLinkId_++));
    // Re-arming only after an accept completes keeps exactly one accept pending at a time.
    accept();
  });
}

void Server::purge() {
  try {
    // With a retention of 3600 s, records created more than 3,600,000 ms before now fall below the
    // cutoff.
    const auto cutoff =
        nowMs() - std::chrono::duration_cast<std::chrono::milliseconds>(retention_).count();
    const int purged = records_.purgeOlderThan(cutoff);
    if (purged > 0)
      logLine(Severity::kInfo, "dropped " + std::to_string(purged) + " expired records");
  } catch (const std::exception& e) {
    // A failing purge is only logged and rescheduled below, so one store error does not end
    // purging.
    logLine(Severity::kError, std::string("purging expired records failed: ") + e.what());
  }
  schedulePurge();
}

void Server::schedulePurge() {
  if (stopped_) return;
  // Taking the minimum means a retention shorter than PURGE_INTERVAL is purged that often: a
  // retention of 10 s purges every 10 s, not every 60.
  purgeTimer_.expires_after(std::min<std::chrono::seconds>(PURGE_INTERVAL, retention_));
  purgeTimer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec && !stopped_) purge();
  });
}

}  // namespace orvex::relay
