#pragma once

#include <string>

#include "orvex/values.h"
#include "pki/certificate.h"
#include "pki/sign_util.h"

namespace orvex::cryptobox {

// Signs and verifies handshake messages. The signed string is the texts of
// "ACTION", "VERSION", "EC_KEY", "KEY_ID" and "KEY_VALIDITY", concatenated
// in this order without separators; the certificate fields are not covered.
class HandshakeSigner {
 public:
  // Throws NoSuchElementException when a field is missing or not a text.
  static std::string generateHSConcatenatedString(const Values& message);

  // Base64 of the RSA-PSS signature over the signed string. Throws
  // SignUtil::SigningFailedException when the key cannot sign.
  static std::string sign(const Values& message, const std::string& privateSigningKey);
  static std::string sign(const Values& message, const SignUtil::PrivateKey& privateSigningKey);

  // Whether "SIGNATURE" (Base64) is a signature of the signed string under
  // the certificate's public key. False as well for a certificate without a
  // usable RSA key. Throws NoSuchElementException for a missing field.
  static bool verify(const Values& message, const Certificate& certificate);
};

}  // namespace orvex::cryptobox
