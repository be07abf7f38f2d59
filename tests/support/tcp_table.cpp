/*
 * Reads /proc/net/tcp to find one socket by its two ports, and polls that socket until its
 * keepalive timer is armed.
 */
#include "support/tcp_table.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace kova_test {

std::optional<TcpSocketState> findTcpSocket(unsigned short localPort, unsigned short remotePort) {
  // Lines: "sl local_address rem_address st tx_queue:rx_queue tr:tm->when ...",
  // addresses as hex "ADDR:PORT"; the timer is due in clock ticks.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // column titles
  static const long TICKS_PER_SECOND = ::sysconf(_SC_CLK_TCK);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer)) continue;
    // The port is the hex after the colon, so "0100007F:1F90" gives 8080. An address without a
    // colon gives -1, which matches no port.
    const auto port = [](const std::string& address) {
      const auto colon = address.find(':');
      return colon == std::string::npos
                 ? -1
                 : static_cast<int>(std::stoul(address.substr(colon + 1), nullptr, 16));
    };
    // The first line that matches both ports wins, whatever its state or addresses.
    if (port(local) != localPort || port(remote) != remotePort) continue;
    const auto colon = timer.find(':');
    if (colon == std::string::npos) return std::nullopt;
    TcpSocketState result;
    result.timer = static_cast<int>(std::stoul(timer.substr(0, colon), nullptr, 16));
    const unsigned long ticks = std::stoul(timer.substr(colon + 1), nullptr, 16);
    // "02:000000B4" gives timer 2 and 0xB4 = 180 ticks, which at 100 ticks per second is 1800 ms.
    result.timerDue = std::chrono::milliseconds(ticks * 1000 / TICKS_PER_SECOND);
    return result;
  }
  return std::nullopt;
}

bool keepAliveArmed(unsigned short localPort, unsigned short remotePort, std::chrono::seconds idle,
                    std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The do-while checks at least once, even with a zero limit, and then every 20 ms.
  do {
    const auto state = findTcpSocket(localPort, remotePort);
    // idle converts to milliseconds for the comparison, so a timer due in 1800 ms passes an idle
    // of 2 s.
    if (state && state->timer == 2 && state->timerDue <= idle) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace kova_test
