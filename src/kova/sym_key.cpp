/*
 * Builds, checks and wipes group keys. Base64 input for the ID and key is checked at construction,
 * and the key bytes are wiped on every way out: a failed check, assignment over an old key, and
 * destruction. restored turns saved state back into a key and marks a local key as spent through
 * its counter. nonce refuses external keys, so only local keys hand out nonces.
 */
#include "kova/sym_key.h"

#include <openssl/crypto.h>

#include "orvex/text.h"
#include "pki/crypto_util.h"

namespace orvex::kova {
namespace {

const std::string BAD_KEY_ID_MESSAGE =
    "Key ID must be " + std::to_string(SymKey::KEY_ID_LENGTH_IN_BYTES) + " bytes.";
const std::string BAD_KEY_MESSAGE =
    "Key must be " + std::to_string(SymKey::SYM_KEY_LENGTH_IN_BYTES) + " bytes.";

void wipe(std::string& secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

}  // namespace

SymKey::SymKey()
    : keyID_(orvex::util::generateRandom(KEY_ID_LENGTH_IN_BYTES)),
      key_(orvex::util::generateRandom(SYM_KEY_LENGTH_IN_BYTES)) {}

SymKey::SymKey(const std::string& base64KeyID, const std::string& base64Key)
    : keyID_(orvex::util::base64::decode(base64KeyID)),
      key_(orvex::util::base64::decode(base64Key)),
      external_(true) {
  // The re-encoded ID must match the given text, because that text is the cache's name for the
  // key. key_ is wiped before throwing because the destructor does not run for an object whose
  // constructor threw.
  if (keyID_.size() != KEY_ID_LENGTH_IN_BYTES ||
      orvex::util::base64::encode(keyID_) != base64KeyID) {
    wipe(key_);
    throw IllegalStateException(BAD_KEY_ID_MESSAGE);
  }
  // AES-256 is the only cipher of the Kit; any other length would fail only
  // later, at the first decryption, far from the message that brought it.
  if (key_.size() != SYM_KEY_LENGTH_IN_BYTES || !orvex::util::base64::isCanonical(base64Key)) {
    wipe(key_);
    throw IllegalStateException(BAD_KEY_MESSAGE);
  }
}

void SymKey::checkKey(const std::string& base64Key) {
  // The decoded bytes are secret even when they are invalid, so they are wiped before the verdict
  // is acted on.
  std::string bytes = orvex::util::base64::decode(base64Key);
  const bool valid =
      bytes.size() == SYM_KEY_LENGTH_IN_BYTES && orvex::util::base64::isCanonical(base64Key);
  wipe(bytes);
  if (!valid) throw IllegalStateException(BAD_KEY_MESSAGE);
}

void SymKey::checkKeyID(const std::string& base64KeyID) {
  const std::string bytes = orvex::util::base64::decode(base64KeyID);
  if (bytes.size() != KEY_ID_LENGTH_IN_BYTES || orvex::util::base64::encode(bytes) != base64KeyID) {
    throw IllegalStateException(BAD_KEY_ID_MESSAGE);
  }
}

SymKey SymKey::restored(const std::string& base64KeyID, const std::string& base64Key,
                        bool external) {
  SymKey key(base64KeyID, base64Key);
  key.external_ = external;
  // Setting the counter to Nonce::NONCE_MAX is what marks a restored local key as spent; external
  // keys keep their default counter.
  if (!external) key.nonce_ = Nonce(Nonce::NONCE_MAX);
  return key;
}

SymKey& SymKey::operator=(const SymKey& other) {
  if (this != &other) {
    // The old key bytes are wiped before being overwritten, since plain assignment would leave
    // them in freed memory.
    wipe(key_);
    keyID_ = other.keyID_;
    key_ = other.key_;
    nonce_ = other.nonce_;
    external_ = other.external_;
  }
  return *this;
}

SymKey::~SymKey() { wipe(key_); }

Nonce& SymKey::nonce() {
  if (external_) throw IllegalStateException("SymKey is used for decryption.");
  return nonce_;
}

}  // namespace orvex::kova
