/*
 * Holds a public and a private key string. Assignment copies or moves the public key as is, routes
 * the private key through util::assignSecret, and the destructor passes the private key to
 * util::wipe.
 */
#include "orvex/key_pair.h"

#include <utility>

#include "core/secret.h"

namespace orvex {

KeyPair::KeyPair(std::string publicKey, std::string privateKey)
    : publicKey_(std::move(publicKey)), privateKey_(std::move(privateKey)) {}

KeyPair& KeyPair::operator=(const KeyPair& other) {
  if (this == &other) return *this;
  publicKey_ = other.publicKey_;
  util::assignSecret(privateKey_, other.privateKey_);
  return *this;
}

KeyPair& KeyPair::operator=(KeyPair&& other) noexcept {
  if (this == &other) return *this;
  publicKey_ = std::move(other.publicKey_);
  util::assignSecret(privateKey_, std::move(other.privateKey_));
  return *this;
}

KeyPair::~KeyPair() { util::wipe(privateKey_); }

}  // namespace orvex
