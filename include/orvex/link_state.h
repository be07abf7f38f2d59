#pragma once

#include <functional>
#include <string>

namespace orvex {

// The state of the link to the message service, as the message client sees
// it.
enum class LinkState {
  CONNECTING,  // not started yet, or trying its first connection
  CONNECTED,   // the service answered on the current link
  DOWN,        // the last connection failed or was lost; reconnecting
  REFUSED,     // the service refused the API key pair ("bad access")
};

// A state and, for DOWN and REFUSED, what happened in words (the address
// and the socket error, or the service's refusal).
struct LinkStatus {
  LinkState state = LinkState::CONNECTING;
  std::string detail;
};

// Told each change of the link's state, on the message client's worker
// thread: it must return quickly and must not wait for the link.
using LinkListener = std::function<void(const LinkStatus&)>;

}  // namespace orvex
