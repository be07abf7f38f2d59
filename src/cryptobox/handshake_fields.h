#pragma once

#include <optional>
#include <string>

#include "orvex/exception.h"
#include "orvex/values.h"
#include "pki/key_agreement.h"

namespace orvex::cryptobox {

// A handshake message whose signed fields are not in their one valid form.
ORVEX_DECLARE_EXCEPTION(MalformedHandshakeException);

// The signed fields of a handshake message other than "ACTION" and
// "VERSION" (which the engine compares with its constants), read strictly
// so that no two different messages share a signed string:
//   "KEY_ID"        exactly 5 characters of the key-ID alphabet
//   "EC_KEY"        canonical Base64 of the SubjectPublicKeyInfo DER of a
//                   named-curve P-256 point on the curve
//   "KEY_VALIDITY"  plain decimal digits without leading zeros, at most
//                   EphemeralSymKey::MAX_VALIDITY
// and "SIGNATURE" must be a text.
struct HandshakeFields {
  std::string keyID;
  std::string publicKey;  // decoded EC_KEY
  // The same key decoded and checked while reading, so that the agreement
  // does not decode it again (decoding with the point check costs about
  // half an agreement).
  std::optional<KeyAgreement::PublicKey> peerKey;
  std::string validityText;
  int validity = 0;

  // Throws MalformedHandshakeException naming the first faulty field.
  static HandshakeFields read(const Values& message);
};

// Whether `keyID` has the length and alphabet of a handshake key ID.
bool isHandshakeKeyID(const std::string& keyID);

// The value of a KEY_VALIDITY text, or -1 unless it is plain decimal digits
// without leading zeros from 0 to EphemeralSymKey::MAX_VALIDITY.
int parseKeyValidity(const std::string& text);

}  // namespace orvex::cryptobox
