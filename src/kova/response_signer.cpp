/*
 * Wraps a signing function: the answer's data string is Base64-encoded, handed to the function,
 * and its result becomes the SignedResponse's signature.
 */
#include "kova/response_signer.h"

#include "orvex/exception.h"
#include "orvex/text.h"

namespace orvex::kova {

ResponseSigner::ResponseSigner(const Function& function) : function_(function) {
  if (!function_) throw IllegalArgumentException("Signing function must not be empty.");
}

SignedResponse ResponseSigner::sign(const Response& response) const {
  return SignedResponse(response, function_(orvex::util::base64::encode(response.getDataString())));
}

}  // namespace orvex::kova
