#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvex::relay {

// One API key pair the relay accepts. The private key keys the HMAC of every
// packet in both directions; it is wiped when the pair is dropped.
struct ApiKey {
  ApiKey(std::string publicKey, std::string privateKey);
  ApiKey(const ApiKey&) = delete;
  ApiKey& operator=(const ApiKey&) = delete;
  ~ApiKey();

  std::string publicKey;
  std::string privateKey;
};

// The API key pairs of the keys file. Lines hold a public key and its private
// key separated by white space; "#" starts a comment that runs to the end of
// the line; blank lines are skipped. Both keys are 32 characters.
class KeyRing {
 public:
  // Throws std::runtime_error naming the line (never a key) when the text is
  // malformed, repeats a public key or holds no pair at all.
  static KeyRing parse(const std::string& text);
  // parse() of the file's content; throws std::runtime_error when the file
  // cannot be read.
  static KeyRing load(const std::string& path);

  KeyRing() = default;
  KeyRing(KeyRing&&) = default;
  KeyRing& operator=(KeyRing&&) = default;

  // The pair whose public key is `publicKey`, or nullptr. The pointer stays
  // valid for the ring's lifetime.
  // Looked up in place (no copy of the key), as every packet is.
  const ApiKey* find(std::string_view publicKey) const;
  std::size_t size() const { return keys_.size(); }

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const {
      return std::hash<std::string_view>{}(key);
    }
  };
  // Node-based, so the pairs never move once inserted.
  std::unordered_map<std::string, ApiKey, KeyHash, std::equal_to<>> keys_;
};

}  // namespace orvex::relay
