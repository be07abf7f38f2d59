#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>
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

// Every alphabet character read as itself, everything else skipped.
constexpr CharMap IDENTITY = [] {
  CharMap map{};
  for (std::size_t c = 0; c < map.size(); ++c) {
    if (ALPHABET[c]) map[c] = static_cast<char>(c);
  }
  return map;
}();

void decodeMapped(std::string_view text, const CharMap& map, std::string& out) {
  // Characters are gathered in a small block of whole quartets and decoded
  // block by block straight into `out`.
  constexpr std::size_t BLOCK = 256;
  static_assert(BLOCK % 4 == 0);
  std::array<unsigned char, BLOCK> block{};
  out.resize(3 * ((text.size() + 3) / 4));
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  std::size_t written = 0;
  std::size_t filled = 0;
  const auto flush = [&](std::size_t padding) {
    const int n = EVP_DecodeBlock(bytes + written, block.data(), static_cast<int>(filled));
    // Cannot fail: only alphabet characters and final padding are given.
    if (n < 0) return false;
    written += static_cast<std::size_t>(n) - padding;
    filled = 0;
    return true;
  };
  for (const char c : text) {
    const char mapped = map[static_cast<unsigned char>(c)];
    if (mapped == 0) continue;
    block[filled++] = static_cast<unsigned char>(mapped);
    if (filled == BLOCK && !flush(0)) {
      out.clear();
      return;
    }
  }
  // A dangling final character carries fewer than 8 bits: it gives nothing.
  if (filled % 4 == 1) --filled;
  if (filled > 0) {
    const std::size_t padding = (4 - filled % 4) % 4;
    for (std::size_t i = 0; i < padding; ++i) block[filled++] = '=';
    if (!flush(padding)) {
      out.clear();
      return;
    }
  }
  out.resize(written);
}

std::string decodeAlphabet(std::string alphabet) {
  std::string bytes;
  decodeMapped(alphabet, IDENTITY, bytes);
  return bytes;
}

std::string decode(std::string text) {
  text.erase(std::remove_if(text.begin(), text.end(), isBlank), text.end());
  // Decoding stops at the first character outside the alphabet ("=" included).
  text.erase(std::find_if_not(text.begin(), text.end(), isAlphabet), text.end());
  return decodeAlphabet(std::move(text));
}

std::optional<std::string> decodeCanonical(std::string_view text) {
  if (text.size() % 4 != 0 || text.size() > INT_MAX) return std::nullopt;
  // OpenSSL reads "=" anywhere as six zero bits: padding may only end the
  // text, and there is never more than two of it.
  std::size_t padding = 0;
  if (const std::size_t first = text.find('='); first != std::string_view::npos) {
    padding = text.size() - first;
    if (padding > 2 || text.find_first_not_of('=', first) != std::string_view::npos) {
      return std::nullopt;
    }
  }
  std::string bytes(3 * (text.size() / 4), '\0');
  const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  // OpenSSL refuses characters outside the alphabet, but first trims white
  // space (and a few others) at both ends: a trimmed text gives fewer bytes.
  if (written < 0 || static_cast<std::size_t>(written) != bytes.size()) return std::nullopt;
  // The bits that the padding leaves unused decode into the bytes it stands
  // for: encode() writes them as zero.
  for (std::size_t i = bytes.size() - padding; i < bytes.size(); ++i) {
    if (bytes[i] != '\0') return std::nullopt;
  }
  bytes.resize(bytes.size() - padding);
  return bytes;
}

bool isCanonical(const std::string& text) { return decodeCanonical(text).has_value(); }

}  // namespace orvex::util::base64
