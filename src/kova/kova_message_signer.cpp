#include "kova/kova_message_signer.h"

#include "orvex/text.h"

namespace orvex::kova {

KovaMessageSigner::KovaMessageSigner(const Function& function) : function_(function) {
  if (!function_) throw IllegalArgumentException("Signing function must not be empty.");
}

SignedKovaMessage KovaMessageSigner::sign(const EncryptedKovaMessage& message) const {
  return SignedKovaMessage(function_(orvex::util::base64::encode(message.getDataString())),
                           message);
}

}  // namespace orvex::kova
