#pragma once

#include <string>

namespace orvex::util::base64 {

// Decodes `alphabet`, which holds only characters of the standard Base64
// alphabet (no padding, no white space): whole quartets through OpenSSL, a
// final partial quartet as far as it carries whole bytes. The two public
// decoders (base64::decode, Util::base64Decode) differ only in how they
// clean their input down to this.
std::string decodeAlphabet(std::string alphabet);

}  // namespace orvex::util::base64
