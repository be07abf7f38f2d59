#include <openssl/rand.h>

#include <array>
#include <limits>

#include "orvex/exception.h"
#include "orvex/text.h"

namespace orvex::util::random {

std::string generateString(int length, const std::string& alphabet) {
  if (length <= 0) return {};
  if (alphabet.empty()) {
    throw IllegalArgumentException("generateString needs a non-empty alphabet.");
  }
  if (alphabet.size() > 256) {
    throw IllegalArgumentException("generateString takes an alphabet of at most 256 characters.");
  }
  // Rejection sampling: bytes at or above the largest multiple of the
  // alphabet's size are drawn again, so every character is equally likely.
  const unsigned size = static_cast<unsigned>(alphabet.size());
  const unsigned limit = 256 - 256 % size;
  std::string text;
  text.reserve(static_cast<std::size_t>(length));
  std::array<unsigned char, 64> pool{};
  std::size_t used = pool.size();
  while (text.size() < static_cast<std::size_t>(length)) {
    if (used == pool.size()) {
      if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) {
        throw Exception("OpenSSL error: The PRNG is not seeded!");
      }
      used = 0;
    }
    const unsigned byte = pool[used++];
    if (byte < limit) text.push_back(alphabet[byte % size]);
  }
  return text;
}

}  // namespace orvex::util::random
