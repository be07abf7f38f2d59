#pragma once

#include <chrono>

#include "orvex/property_store.h"
#include "orvex/zizirazur.h"

namespace orvex::cryptobox {

// The time limit of waits when the configuration does not set
// handshake_timeout.
inline constexpr std::chrono::milliseconds DEFAULT_HANDSHAKE_TIMEOUT{30000};

// handshake_timeout of `settings` (checked by checkConfiguration), or the
// default when absent. Zero or negative: waits have no limit.
std::chrono::milliseconds handshakeTimeout(const PropertyStore& settings);

}  // namespace orvex::cryptobox
