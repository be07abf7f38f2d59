/*
 * Signs the data string of an encrypted message with a pluggable function, in one of two modes
 * chosen at construction and kept in overBytes_.
 */
#include "kova/kova_message_signer.h"

#include "orvex/text.h"

namespace orvex::kova {

KovaMessageSigner::KovaMessageSigner(const Function& function)
    : KovaMessageSigner(function, false) {}

KovaMessageSigner::KovaMessageSigner(const Function& function, bool overBytes)
    : function_(function), overBytes_(overBytes) {
  if (!function_) throw IllegalArgumentException("Signing function must not be empty.");
}

KovaMessageSigner KovaMessageSigner::overBytes(const Function& function) {
  return KovaMessageSigner(function, true);
}

SignedKovaMessage KovaMessageSigner::sign(const EncryptedKovaMessage& message) const {
  // Bytes mode Base64-encodes the function's output. Text mode hands the function Base64 text and
  // returns its output as it is.
  if (overBytes_) {
    return SignedKovaMessage(orvex::util::base64::encode(function_(message.getDataString())),
                             message);
  }
  return SignedKovaMessage(function_(orvex::util::base64::encode(message.getDataString())),
                           message);
}

}  // namespace orvex::kova
