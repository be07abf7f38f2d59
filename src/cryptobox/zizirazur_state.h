#pragma once

#include <istream>
#include <ostream>
#include <string>

// The persisted state of a Zizirazur: the version "1", a line feed, then the
// Base64 text of the sealed state (32-byte nonce, AES-GCM cipher text,
// 16-byte tag under the password used directly as the key, so the password
// must be 16, 24 or 32 bytes long). The state is the JSON record
// {"ticket": T}, T being the history ticket ("-1" or decimal digits).
namespace orvex::cryptobox {

inline constexpr int SESSION_STATE_VERSION = 1;

// orvex::Exception with the cipher's text when the password is not a usable
// key; IOException "Could not write the state of Zizirazur." when the
// stream fails.
void writeSessionState(std::ostream& out, const std::string& password, const std::string& ticket);

// The ticket of a stream of writeSessionState. IOException "Read file is not
// of same version of Zizirazur." unless it starts with version 1 and a line
// feed (checked before the password is used); the cipher's exceptions for a
// wrong password or damaged stream; IOException "Read state of Zizirazur is
// not valid: <fault>" for a state that opens but cannot be used.
std::string readSessionState(std::istream& in, const std::string& password);

// Whether `ticket` is a history position: "-1" (none) or decimal digits.
bool isHistoryTicket(const std::string& ticket);

}  // namespace orvex::cryptobox
