#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "orvex/values.h"

namespace orvex::relay {

// The body section of a packet the relay writes: "3" + URL-safe Base64 of
// the record's compact JSON text. Clients read any JSON text; the compact
// form costs time and space linear in the record's size whatever its
// nesting, unlike the tab-indented form.
std::string encodeBody(const Values& record);

// A record's body in two parts, so that its ticket can be given after the
// rest is encoded (by whichever store hands tickets out): the head holds
// {"ticket":"N" padded with spaces to one full Base64 line (54 bytes), the
// tail is the Base64 of the rest of the record's JSON, "ticket" left out.
// Because the head fills whole Base64 groups and lines, head + tail is the
// same text the encoder gives for the whole record.
//
// recordTail() encodes `record`, a JSON object (any "ticket" member
// dropped; std::invalid_argument for anything else); the result is what
// bodyWithTicket() completes.
std::string recordTail(Values record);
std::string bodyWithTicket(std::int64_t ticket, const std::string& tail);
// Length of bodyWithTicket() for any ticket.
std::size_t bodyLength(const std::string& tail);

}  // namespace orvex::relay
