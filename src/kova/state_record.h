#pragma once

#include <string>
#include <vector>

#include "orvex/exception.h"
#include "orvex/values.h"

// Reading helpers for the saved-state records of the key cache and the
// replay protector. The records are sealed and so come from this library,
// but a damaged or foreign record must still fail cleanly: every helper
// checks the JSON type first and throws IllegalArgumentException
// "Saved state: <member> is missing or malformed." otherwise.
namespace orvex::kova::state {

Values object(const Values& record, const std::string& member);
std::vector<Values> objects(const Values& record, const std::string& member);
std::string string(const Values& record, const std::string& member);
// A string member holding Base64 text; the decoded bytes.
std::string bytes(const Values& record, const std::string& member);
unsigned long unsignedNumber(const Values& record, const std::string& member);

[[noreturn]] void malformed(const std::string& member);

}  // namespace orvex::kova::state
