#pragma once

#include <string_view>

namespace orvex::util::json {

// Whether `text` is well-formed UTF-8 (RFC 3629: shortest forms, no
// surrogates, nothing above U+10FFFF): what a JSON string may carry.
bool isUtf8(std::string_view text);

}  // namespace orvex::util::json
