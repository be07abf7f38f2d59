#pragma once

#include <chrono>
#include <cstdint>

namespace orvex::relay {

// Milliseconds since the epoch, as records' creation times and the
// retention that drops them count.
inline std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace orvex::relay
