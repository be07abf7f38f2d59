#include "orvex/key_pair.h"

#include <utility>

#include "core/secret.h"

namespace orvex {

KeyPair::KeyPair(std::string public_key, std::string private_key)
    : public_key_(std::move(public_key)), private_key_(std::move(private_key)) {}

KeyPair& KeyPair::operator=(const KeyPair& other) {
  if (this == &other) return *this;
  public_key_ = other.public_key_;
  util::assignSecret(private_key_, other.private_key_);
  return *this;
}

KeyPair& KeyPair::operator=(KeyPair&& other) noexcept {
  if (this == &other) return *this;
  public_key_ = std::move(other.public_key_);
  util::assignSecret(private_key_, std::move(other.private_key_));
  return *this;
}

KeyPair::~KeyPair() { util::wipe(private_key_); }

}  // namespace orvex
