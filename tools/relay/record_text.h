#pragma once

#include <string>

#include "orvex/values.h"

namespace orvex::relay {

// The body section of a packet the relay writes: "3" + URL-safe Base64 of
// the record's compact JSON text. Clients read any JSON text; the compact
// form costs time and space linear in the record's size whatever its
// nesting, unlike the tab-indented form.
std::string encodeBody(const Values& record);

}  // namespace orvex::relay
