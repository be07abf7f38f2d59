#pragma once

#include <functional>
#include <string>

#include "kova/encrypted_kova_message.h"
#include "kova/kova_message.h"
#include "kova/nonce.h"
#include "kova/sym_key.h"

namespace orvex::kova {

// Encrypts the secret data of a KovaMessage.
class KovaMessageEncrypter {
 public:
  using Function = std::function<EncryptedKovaMessage(const KovaMessage&)>;

  // Encrypts under copies of `key` and `nonce`, taken now: the caller draws
  // the nonce from the key's counter first, so each message gets its own.
  KovaMessageEncrypter(const SymKey& key, const Nonce& nonce);
  // IllegalArgumentException for an empty function.
  explicit KovaMessageEncrypter(const Function& function);

  EncryptedKovaMessage encrypt(const KovaMessage& message) const;

  // Base64 of util::encrypt(plaintext, key, nonce, text).
  static std::string encrypt(const std::string& plaintext, const SymKey& key, const Nonce& nonce,
                             const std::string& text);

 private:
  Function function_;
};

}  // namespace orvex::kova
