#include "orvex/key_pair.h"

#include <openssl/crypto.h>

namespace orvex {

KeyPair::KeyPair(std::string public_key, std::string private_key)
    : public_key_(std::move(public_key)), private_key_(std::move(private_key)) {}

KeyPair::~KeyPair() {
  if (!private_key_.empty()) OPENSSL_cleanse(private_key_.data(), private_key_.size());
}

}  // namespace orvex
