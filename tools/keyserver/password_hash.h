#pragma once

#include <string>

namespace orvex::keyserver {

// Revocation passwords are kept only as salted scrypt hashes:
// "scrypt$<N>$<r>$<p>$<salt, Base64>$<hash, Base64>".
class PasswordHash {
 public:
  // A new hash of `password` with a fresh random salt. Throws
  // std::runtime_error when OpenSSL cannot compute it.
  static std::string make(const std::string& password);
};

}  // namespace orvex::keyserver
