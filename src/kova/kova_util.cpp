/*
 * Builds the IV and associated data for a message's authenticated encryption and passes them, with
 * the key bytes and tag length, to the shared cipher routines, so decrypt succeeds only with the
 * key, nonce and text that encrypt was given.
 */
#include "kova/kova_util.h"

#include "kova/constants.h"
#include "pki/crypto_util.h"

namespace orvex::kova::util {

std::string getIV(const SymKey& key, const Nonce& nonce) {
  return static_cast<std::string>(nonce) + key.keyID();
}

std::string getAAD(const std::string& text) { return text + Constants::VERSION_VAL; }

std::string encrypt(const std::string& plaintext, const SymKey& key, const Nonce& nonce,
                    const std::string& text) {
  return orvex::util::encrypt(key.key(), plaintext, getIV(key, nonce), Constants::TAG_LENGTH,
                              getAAD(text));
}

std::string decrypt(const std::string& cipherText, const SymKey& key, const Nonce& nonce,
                    const std::string& text) {
  return orvex::util::decrypt(key.key(), cipherText, getIV(key, nonce), Constants::TAG_LENGTH,
                              getAAD(text));
}

}  // namespace orvex::kova::util
