#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "orvex/values.h"
#include "record_members.h"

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
// recordTail() of the record whose members `members` read, less the
// members named in `omitted` ("ticket" is always left out): the same
// record, taken from its text instead of a tree.
std::string recordTail(const RecordMembers& members,
                       std::initializer_list<std::string_view> omitted);
std::string bodyWithTicket(std::int64_t ticket, const std::string& tail);
// Length of bodyWithTicket() for any ticket.
std::size_t bodyLength(const std::string& tail);

}  // namespace orvex::relay
