#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>

namespace orvex::outbox {

// TCP keepalive as both ends of the message service link use it: a link
// whose peer has vanished (power loss, a dropped NAT mapping) without closing
// it is found dead after about two minutes of silence, instead of the
// system's default of more than two hours.
struct TcpKeepAlive {
  static constexpr int IDLE_SECONDS = 60;      // silence before the first probe
  static constexpr int INTERVAL_SECONDS = 10;  // between unanswered probes
  static constexpr int PROBES = 6;             // unanswered probes before the link is dropped

  // Turns keepalive on for an open socket. Failures are ignored: a link
  // without keepalive still works, it only notices a dead peer later.
  static void enable(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(boost::asio::socket_base::keep_alive(true), ignored);
    const int fd = socket.native_handle();
    for (const auto& [option, value] :
         {std::pair{TCP_KEEPIDLE, IDLE_SECONDS}, std::pair{TCP_KEEPINTVL, INTERVAL_SECONDS},
          std::pair{TCP_KEEPCNT, PROBES}}) {
      ::setsockopt(fd, IPPROTO_TCP, option, &value, sizeof value);
    }
  }
};

}  // namespace orvex::outbox
