#pragma once

#include "outbox/wire.h"

// The relay speaks the message client's vocabulary: one definition of each
// member name and value, in outbox/wire.h.
namespace orvex::relay {
namespace wire = outbox::wire;
}  // namespace orvex::relay
