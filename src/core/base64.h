#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvex::util::base64 {

// Decodes `alphabet`, which holds only characters of the standard Base64
// alphabet (no padding, no white space): whole quartets through OpenSSL, a
// final partial quartet as far as it carries whole bytes. The two public
// decoders (base64::decode, Util::base64Decode) differ only in how they
// clean their input down to this.
std::string decodeAlphabet(std::string alphabet);

// The bytes of `text` when it is canonical (see isCanonical: exactly what
// encode() writes for them), otherwise nullopt; one decoding pass, for
// fields read once and checked once.
std::optional<std::string> decodeCanonical(std::string_view text);

}  // namespace orvex::util::base64
