#include "kova/kova_message_verifier.h"

#include "orvex/text.h"

namespace orvex::kova {

KovaMessageVerifier::KovaMessageVerifier(const Function& function) : function_(function) {
  if (!function_) throw IllegalArgumentException("Verifying function must not be empty.");
}

bool KovaMessageVerifier::verify(const SignedKovaMessage& message) const {
  return function_(orvex::util::base64::encode(message.getDataString()), message.base64Signature(),
                   message.uid());
}

}  // namespace orvex::kova
