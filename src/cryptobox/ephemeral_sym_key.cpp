/*
 * Implements EphemeralSymKey's use counting and key handling. The constructor rejects use counts
 * outside 0 to MAX_VALIDITY, assignment moves or copies the key bytes through assignSecret, and
 * the destructor wipes them. Each use checks the remaining count before handing out the key.
 */
#include "orvex/ephemeral_sym_key.h"

#include <utility>

#include "core/secret.h"

namespace orvex::cryptobox {
namespace {

const std::string BAD_USES = "Ephemeral symkey uses must be between 0 and " +
                             std::to_string(EphemeralSymKey::MAX_VALIDITY) + ".";

// A key may be built with 0 uses and so start exhausted; -1 or MAX_VALIDITY + 1 throws
// IllegalArgumentException.
int checkedUses(int uses) {
  if (uses < 0 || uses > EphemeralSymKey::MAX_VALIDITY) throw IllegalArgumentException(BAD_USES);
  return uses;
}

}  // namespace

EphemeralSymKey::EphemeralSymKey(const std::string& key, int uses, const std::string& keyID,
                                 const std::string& owner)
    : uses_(checkedUses(uses)), key_(key), keyID_(keyID), owner_(owner) {}

// Self-assignment returns early, so assignSecret never gets the same string as source and target.
EphemeralSymKey& EphemeralSymKey::operator=(const EphemeralSymKey& other) {
  if (this == &other) return *this;
  uses_ = other.uses_;
  util::assignSecret(key_, other.key_);
  keyID_ = other.keyID_;
  owner_ = other.owner_;
  return *this;
}

EphemeralSymKey& EphemeralSymKey::operator=(EphemeralSymKey&& other) noexcept {
  if (this == &other) return *this;
  uses_ = other.uses_;
  util::assignSecret(key_, std::move(other.key_));
  keyID_ = std::move(other.keyID_);
  owner_ = std::move(other.owner_);
  return *this;
}

EphemeralSymKey::~EphemeralSymKey() { util::wipe(key_); }

std::string EphemeralSymKey::useKeyForEncryption() {
  // The count drops only after the check passes, so a refused use leaves it unchanged.
  if (usesLeftForEncryption() <= 0) throw NoUsesLeftException();
  --uses_;
  return key_;
}

std::string EphemeralSymKey::useKeyForDecryption(const std::string& sender) {
  if (usesLeftForDecryption(sender) <= 0) throw NoUsesLeftException();
  // A message from the key's owner leaves the count unchanged, so opening one's own messages never
  // uses up the key.
  if (sender != owner_) --uses_;
  return key_;
}

}  // namespace orvex::cryptobox
