/*
 * Wraps a verifying function: it receives the Base64 of the answer's data string, the carried
 * signature and the claimed sender's UID, and its verdict is returned unchanged.
 */
#include "kova/response_verifier.h"

#include "orvex/exception.h"
#include "orvex/text.h"

namespace orvex::kova {

ResponseVerifier::ResponseVerifier(const Function& function) : function_(function) {
  if (!function_) throw IllegalArgumentException("Verifying function must not be empty.");
}

bool ResponseVerifier::verify(const SignedResponse& response) const {
  return function_(orvex::util::base64::encode(response.getDataString()),
                   response.base64Signature(), response.sender());
}

}  // namespace orvex::kova
