/*
 * Wraps decryption of a message's secret data in a function object, either one the caller supplies
 * or one bound to a key and nonce. decrypt only forwards to it.
 */
#include "kova/kova_message_decrypter.h"

#include <utility>

#include "kova/kova_util.h"
#include "orvex/text.h"

namespace orvex::kova {

KovaMessageDecrypter::KovaMessageDecrypter(const SymKey& key, const Nonce& nonce)
    : function_([key, nonce](const EncryptedKovaMessage& message) {
        // Raw cipher bytes are used when present; otherwise the Base64 secret data is decoded.
        std::string plaintext =
            message.cipherBytes()
                ? kova::util::decrypt(*message.cipherBytes(), key, nonce, message.uid())
                : KovaMessageDecrypter::decrypt(message.secretData(), key, nonce, message.uid());
        return KovaMessage(message.uid(), std::move(plaintext), message.immutableData(),
                           message.mutableData());
      }) {}

KovaMessageDecrypter::KovaMessageDecrypter(Function&& function) : function_(std::move(function)) {
  if (!function_) throw IllegalArgumentException("Decrypter function must not be empty.");
}

KovaMessage KovaMessageDecrypter::decrypt(const EncryptedKovaMessage& message) const {
  return function_(message);
}

std::string KovaMessageDecrypter::decrypt(const std::string& base64CipherText, const SymKey& key,
                                          const Nonce& nonce, const std::string& text) {
  return kova::util::decrypt(orvex::util::base64::decode(base64CipherText), key, nonce, text);
}

}  // namespace orvex::kova
