#include "kova/encrypted_kova_message.h"

#include <utility>

#include "kova/constants.h"

namespace orvex::kova {

EncryptedKovaMessage::EncryptedKovaMessage(const Nonce& nonce, std::string keyID, std::string uid,
                                           std::string cipherText, std::string immutableData,
                                           std::string mutableData,
                                           std::optional<std::string> cipherBytes)
    : KovaMessage(std::move(uid), std::move(cipherText), std::move(immutableData),
                  std::move(mutableData)),
      nonce_(nonce),
      keyID_(std::move(keyID)),
      cipherBytes_(std::move(cipherBytes)) {}

std::string EncryptedKovaMessage::getDataString() const {
  // The field name "VERSION" rather than the version value stands here; peers
  // sign and check exactly this string, so it stays as it is.
  return Constants::SYM_MSG + Constants::VERSION + keyID_ + uid() +
         static_cast<std::string>(nonce_) + secretData() + immutableData();
}

}  // namespace orvex::kova
