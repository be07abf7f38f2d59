#pragma once

#include <chrono>
#include <optional>

namespace kova_test {

// What the kernel reports about one IPv4 TCP socket in /proc/net/tcp.
struct TcpSocketState {
  int timer = 0;  // 0 none, 1 retransmit, 2 keepalive, 3 TIME_WAIT, 4 zero window probe
  std::chrono::milliseconds timerDue{0};
};

// The socket whose local port is `localPort` and whose peer's port is
// `remotePort` (any process of this network namespace), or nothing.
std::optional<TcpSocketState> findTcpSocket(unsigned short localPort, unsigned short remotePort);

// True when, within `limit`, that socket is idle with its keepalive timer
// armed to fire within `idle` (so keepalive is on, with a short idle time).
bool keepAliveArmed(unsigned short localPort, unsigned short remotePort, std::chrono::seconds idle,
                    std::chrono::milliseconds limit = std::chrono::seconds(3));

}  // namespace kova_test
