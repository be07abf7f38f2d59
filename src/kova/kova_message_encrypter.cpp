/*
 * Mirrors the decrypter: a function object, by default bound to copies of a key and nonce, turns a
 * KovaMessage into an EncryptedKovaMessage.
 */
#include "kova/kova_message_encrypter.h"

#include "kova/kova_util.h"
#include "orvex/text.h"

namespace orvex::kova {

KovaMessageEncrypter::KovaMessageEncrypter(const SymKey& key, const Nonce& nonce)
    : function_([key, nonce](const KovaMessage& message) {
        // The result carries the nonce and the Base64 key ID for the receiver, and the secret data
        // sealed with the sender UID as associated text. The other data are copied unchanged.
        return EncryptedKovaMessage(
            nonce, orvex::util::base64::encode(key.keyID()), message.uid(),
            KovaMessageEncrypter::encrypt(message.secretData(), key, nonce, message.uid()),
            message.immutableData(), message.mutableData());
      }) {}

KovaMessageEncrypter::KovaMessageEncrypter(const Function& function) : function_(function) {
  if (!function_) throw IllegalArgumentException("Encrypter function must not be empty.");
}

EncryptedKovaMessage KovaMessageEncrypter::encrypt(const KovaMessage& message) const {
  return function_(message);
}

std::string KovaMessageEncrypter::encrypt(const std::string& plaintext, const SymKey& key,
                                          const Nonce& nonce, const std::string& text) {
  return orvex::util::base64::encode(kova::util::encrypt(plaintext, key, nonce, text));
}

}  // namespace orvex::kova
