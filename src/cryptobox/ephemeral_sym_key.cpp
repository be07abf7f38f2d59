#include "orvex/ephemeral_sym_key.h"

#include <openssl/crypto.h>

namespace orvex::cryptobox {

EphemeralSymKey::EphemeralSymKey(const std::string& key, int uses, const std::string& keyID,
                                 const std::string& owner)
    : uses_(uses), key_(key), key_id_(keyID), owner_(owner) {}

EphemeralSymKey::~EphemeralSymKey() {
  if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
}

std::string EphemeralSymKey::useKeyForEncryption() {
  if (usesLeftForEncryption() <= 0) throw NoUsesLeftException();
  --uses_;
  return key_;
}

std::string EphemeralSymKey::useKeyForDecryption(const std::string& sender) {
  if (usesLeftForDecryption(sender) <= 0) throw NoUsesLeftException();
  if (sender != owner_) --uses_;
  return key_;
}

}  // namespace orvex::cryptobox
