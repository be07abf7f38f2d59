#pragma once

#include <string>

#include "orvex/export.h"

namespace orvex::util {

namespace base64 {
// Standard RFC 4648 Base64 with padding and no line breaks.
KOVA_EXPORT std::string encode(const std::string& bytes);
// Lenient decoder: white space anywhere is removed; decoding stops at the
// first "=" or other non-alphabet character; a dangling final character gives
// nothing. Never fails: bad input yields the bytes decoded before it.
KOVA_EXPORT std::string decode(std::string text);
// True when `text` is the one text that encode() gives for its bytes:
// alphabet, length, padding and the unused low bits all as encode writes
// them. Fields covered by a signature are read only in this form, so that
// no two different texts share a signed string.
KOVA_EXPORT bool isCanonical(const std::string& text);
}  // namespace base64

// Joins a directory and a file name with exactly one "/" between them. An
// empty directory gives the file name unchanged.
KOVA_EXPORT std::string getPath(const std::string& directory, const std::string& file);

namespace random {
// `length` characters drawn uniformly from `alphabet` with the operating
// system's CSPRNG. Empty for length <= 0; IllegalArgumentException for an
// empty alphabet with a positive length.
KOVA_EXPORT std::string generateString(int length, const std::string& alphabet);
}  // namespace random

}  // namespace orvex::util
