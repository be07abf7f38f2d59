/*
 * Reads the keys file into a KeyRing of ApiKey pairs indexed by public key, aiming to leave no
 * stray copy of private key material. load() reads the whole file into a string that is wiped on
 * return, and parse() walks it line by line through string_views. Each line has its '#' comment
 * stripped and is split on white space, and it must hold exactly two valid keys. Repeated public
 * keys and an empty result throw. OPENSSL_cleanse overwrites a secret before it is cleared, and
 * ApiKey's destructor applies the same wipe to its private key.
 */
#include "key_ring.h"

#include <openssl/crypto.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "outbox/util.h"

namespace orvex::relay {
namespace {

constexpr char COMMENT_MARK = '#';

void wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

// Wipes a buffer that held key material when the parse is over, whichever
// way it ends.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& text) : text_(text) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { wipe(text_); }

 private:
  std::string& text_;
};

// Casting to unsigned char keeps std::isspace defined for bytes above 127. "  ab\tcd " gives
// {"ab", "cd"}, and an empty or all-blank line gives no fields.
std::vector<std::string_view> splitWhiteSpace(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
    const std::size_t start = at;
    while (at < line.size() && !std::isspace(static_cast<unsigned char>(line[at]))) ++at;
    if (at > start) fields.push_back(line.substr(start, at - start));
  }
  return fields;
}

}  // namespace

ApiKey::ApiKey(std::string publicKeyIn, std::string privateKeyIn)
    : publicKey(std::move(publicKeyIn)), privateKey(std::move(privateKeyIn)) {}

ApiKey::~ApiKey() { wipe(privateKey); }

KeyRing KeyRing::parse(const std::string& text) {
  KeyRing ring;
  // string_views into `text`, so no stray copy of a private key is left behind.
  const std::string_view all(text);
  int number = 0;
  for (std::size_t begin = 0; begin < all.size();) {
    std::size_t end = all.find('\n', begin);
    if (end == std::string_view::npos) end = all.size();
    std::string_view line = all.substr(begin, end - begin);
    // On the last line this moves past the end and stops the loop, so a trailing newline adds no
    // extra line.
    begin = end + 1;
    ++number;
    // With no '#', find gives npos and the whole line is kept. A line holding only a comment ends
    // up empty and is skipped.
    line = line.substr(0, line.find(COMMENT_MARK));
    const std::vector<std::string_view> fields = splitWhiteSpace(line);
    if (fields.empty()) continue;
    const std::string where = "keys file line " + std::to_string(number) + ": ";
    if (fields.size() != 2) {
      throw std::runtime_error(where +
                               "expected a public key and a private key separated by white space");
    }
    std::string publicKey(fields[0]);
    std::string privateKey(fields[1]);
    // The destructor also runs when a throw below leaves the loop, so a rejected private key is
    // wiped too.
    WipeOnExit wipePrivate(privateKey);
    if (!outbox::Util::isAPIkey(publicKey) || !outbox::Util::isAPIkey(privateKey)) {
      throw std::runtime_error(where + "API keys must be " +
                               std::to_string(outbox::Util::API_KEY_LENGTH) + " characters long");
    }
    if (ring.keys_.count(publicKey) != 0) {
      throw std::runtime_error(where + "public key " + publicKey + " is listed twice");
    }
    // ApiKey has its copy deleted and no move, so it is built in place inside the map node. Its
    // constructor takes a copy of the local key, and that local is wiped at the end of the
    // iteration.
    ring.keys_.try_emplace(publicKey, publicKey, privateKey);
  }
  if (ring.keys_.empty()) throw std::runtime_error("keys file holds no API key pair");
  return ring;
}

KeyRing KeyRing::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read keys file " + path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  WipeOnExit wipeText(text);
  return parse(text);
}

const ApiKey* KeyRing::find(std::string_view publicKey) const {
  const auto it = keys_.find(publicKey);
  return it == keys_.end() ? nullptr : &it->second;
}

}  // namespace orvex::relay
