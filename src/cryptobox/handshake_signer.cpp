/*
 * Builds the handshake's signed string and either signs it through SignUtil, encoding the
 * signature in Base64, or checks the message's SIGNATURE against a certificate's public key. Both
 * sign overloads and verify go through the same string builder, so signer and verifier always
 * cover the same fields in the same order. Without separators, the string is unambiguous only
 * because HandshakeFields accepts one fixed form per field.
 */
#include "cryptobox/handshake_signer.h"

#include "cryptobox/handshakebox.h"
#include "orvex/text.h"

namespace orvex::cryptobox {

std::string HandshakeSigner::generateHSConcatenatedString(const Values& message) {
  return message.getString(Handshakebox::ACTION) + message.getString(Handshakebox::VERSION) +
         message.getString(Handshakebox::EC_KEY) + message.getString(Handshakebox::KEY_ID) +
         message.getString(Handshakebox::KEY_VALIDITY);
}

std::string HandshakeSigner::sign(const Values& message, const std::string& privateSigningKey) {
  return util::base64::encode(
      SignUtil::signData(generateHSConcatenatedString(message), privateSigningKey));
}

std::string HandshakeSigner::sign(const Values& message,
                                  const SignUtil::PrivateKey& privateSigningKey) {
  return util::base64::encode(
      SignUtil::signData(generateHSConcatenatedString(message), privateSigningKey));
}

bool HandshakeSigner::verify(const Values& message, const Certificate& certificate) {
  const std::string signedString = generateHSConcatenatedString(message);
  // Decoding and the SIGNATURE lookup sit outside the try block, so their exceptions reach the
  // caller. Only a verification failure becomes false.
  const std::string signature = util::base64::decode(message.getString(Handshakebox::SIGNATURE));
  try {
    return SignUtil::verifySignature(signedString, signature, certificate.getPublicKey());
  } catch (const SignUtil::VerificationFailedException&) {
    return false;  // no RSA key in the certificate
  }
}

}  // namespace orvex::cryptobox
