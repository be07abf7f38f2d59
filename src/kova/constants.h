#pragma once

#include <string>

namespace orvex::kova::Constants {

// Member names of the Kit's JSON messages (protected messages and the
// key-sharing payloads).
extern const std::string ACTION;            // "ACTION"
extern const std::string VERSION;           // "VERSION"
extern const std::string KEY_ID;            // "KEY_ID"
extern const std::string SENDER;            // "SENDER"
extern const std::string DATA_CIPHER_TEXT;  // "CIPHER_TEXT"
extern const std::string DATA_IP;           // "INTEGRITY_PROTECTED"
extern const std::string DATA_MUTABLE;      // "MUTABLE"
extern const std::string NONCE;             // "NONCE"
extern const std::string KEY;               // "KEY"
extern const std::string SIGNATURE;         // "SIGNATURE"

// The protocol version every Kit message carries, and the ACTION values.
extern const std::string VERSION_VAL;  // "0.5.0-draft1"
extern const std::string SYM_MSG;      // "SYM_MSG"
extern const std::string ACCESS_REQ;   // "ACCESS_REQ"
extern const std::string ACCESS_RESP;  // "ACCESS_RESP"
// A holder's signed "no" to a key request. Only Kits of this library send
// it; a Kit built to the plain design drops it, its filter taking only the
// two actions above, and its requesters wait out their limit as before.
extern const std::string ACCESS_REFUSED;  // "ACCESS_REFUSED"

// Bytes of the AES-GCM authentication tag of a protected message.
inline constexpr int TAG_LENGTH = 16;

}  // namespace orvex::kova::Constants
