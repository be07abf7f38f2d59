#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/base64.h"
#include "orvex/text.h"

namespace orvex::util::base64 {
namespace {

// A table rather than <cctype>: isalnum() follows the process locale, which
// can count bytes above 0x7f as letters.
constexpr std::array<bool, 256> ALPHABET = [] {
  std::array<bool, 256> table{};
  for (char c = 'A'; c <= 'Z'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (char c = 'a'; c <= 'z'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (char c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = true;
  table['+'] = true;
  table['/'] = true;
  return table;
}();

bool isAlphabet(char c) { return ALPHABET[static_cast<unsigned char>(c)]; }

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string encode(const std::string& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

std::string decodeAlphabet(std::string alphabet) {
  // A dangling final character carries fewer than 8 bits: it gives nothing.
  if (alphabet.size() % 4 == 1) alphabet.pop_back();
  const std::size_t padding = (4 - alphabet.size() % 4) % 4;
  alphabet.append(padding, '=');
  std::string bytes(3 * (alphabet.size() / 4) + 1, '\0');
  const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                      reinterpret_cast<const unsigned char*>(alphabet.data()),
                                      static_cast<int>(alphabet.size()));
  if (written < 0) return {};  // cannot happen: only alphabet characters are given
  bytes.resize(static_cast<std::size_t>(written) - padding);
  return bytes;
}

std::string decode(std::string text) {
  text.erase(std::remove_if(text.begin(), text.end(), isBlank), text.end());
  // Decoding stops at the first character outside the alphabet ("=" included).
  text.erase(std::find_if_not(text.begin(), text.end(), isAlphabet), text.end());
  return decodeAlphabet(std::move(text));
}

bool isCanonical(const std::string& text) {
  // decode() drops white space and stops at foreign characters, and
  // encode() writes zero unused bits and full padding: any text that is not
  // encode's own output for its bytes fails the round trip.
  return encode(decode(text)) == text;
}

}  // namespace orvex::util::base64
