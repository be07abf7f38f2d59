/*
 * Checks a signed message's signature by passing its signed data, its signature and the claimed
 * signer's UID to a function the caller supplies, either in Base64 form or, for overBytes, as raw
 * bytes.
 */
#include "kova/kova_message_verifier.h"

#include "orvex/text.h"

namespace orvex::kova {

KovaMessageVerifier::KovaMessageVerifier(const Function& function)
    : KovaMessageVerifier(function, false) {}

KovaMessageVerifier::KovaMessageVerifier(const Function& function, bool overBytes)
    : function_(function), overBytes_(overBytes) {
  // Checked once here, so verify never calls an empty function.
  if (!function_) throw IllegalArgumentException("Verifying function must not be empty.");
}

KovaMessageVerifier KovaMessageVerifier::overBytes(const Function& function) {
  return KovaMessageVerifier(function, true);
}

bool KovaMessageVerifier::verify(const SignedKovaMessage& message) const {
  if (overBytes_) {
    return function_(message.getDataString(),
                     orvex::util::base64::decode(message.base64Signature()), message.uid());
  }
  return function_(orvex::util::base64::encode(message.getDataString()), message.base64Signature(),
                   message.uid());
}

}  // namespace orvex::kova
