#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::util::base64 {

// How a decoder reads each input byte: the standard-alphabet character it
// stands for, or 0 for a byte it skips.
using CharMap = std::array<char, 256>;

// Replaces `out` with the bytes of the characters of `text` that `map`
// keeps, read as one Base64 text: whole quartets through OpenSSL, a final
// partial quartet as far as it carries whole bytes (a dangling single
// character gives nothing). One pass over `text`, no copy of it; `out`
// keeps its capacity, so a caller that decodes again and again into the
// same string allocates only when a text is longer than any before.
void decodeMapped(std::string_view text, const CharMap& map, std::string& out);

// decodeMapped() of `alphabet`, which holds only characters of the standard
// Base64 alphabet (no padding, no white space). The two public decoders
// (base64::decode, Util::base64Decode) differ only in which characters they
// read and skip before this.
std::string decodeAlphabet(std::string alphabet);

// The bytes of `text` when it is canonical (see isCanonical: exactly what
// encode() writes for them), otherwise nullopt; one decoding pass, for
// fields read once and checked once.
std::optional<std::string> decodeCanonical(std::string_view text);

}  // namespace orvex::util::base64
