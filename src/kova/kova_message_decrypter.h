#pragma once

#include <functional>
#include <string>

#include "kova/encrypted_kova_message.h"
#include "kova/kova_message.h"
#include "kova/nonce.h"
#include "kova/sym_key.h"

namespace orvex::kova {

// Opens the secret data of an EncryptedKovaMessage.
class KovaMessageDecrypter {
 public:
  using Function = std::function<KovaMessage(const EncryptedKovaMessage&)>;

  // Decrypts under copies of `key` and of `nonce`, the nonce the message
  // carries.
  KovaMessageDecrypter(const SymKey& key, const Nonce& nonce);
  // IllegalArgumentException for an empty function.
  explicit KovaMessageDecrypter(Function&& function);

  // The message with its plaintext. orvex::Exception "HashVerificationFilter:
  // message hash or MAC not valid" when the key, nonce, sender or cipher text
  // do not match.
  KovaMessage decrypt(const EncryptedKovaMessage& message) const;

  // util::decrypt of the Base64-decoded cipher text.
  static std::string decrypt(const std::string& base64CipherText, const SymKey& key,
                             const Nonce& nonce, const std::string& text);

 private:
  Function function_;
};

}  // namespace orvex::kova
