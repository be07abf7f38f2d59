/*
 * Reads the signed fields of a handshake into HandshakeFields, throwing
 * MalformedHandshakeException for the first field that is missing, is not a text, or is not in its
 * single accepted form. Cheap checks run before costly ones: the length and canonical form of
 * EC_KEY are checked before it is decoded. The P-256 key is then decoded and checked once here, so
 * the later agreement reuses it.
 */
#include "cryptobox/handshake_fields.h"

#include "cryptobox/handshakebox.h"
#include "orvex/ephemeral_sym_key.h"
#include "orvex/text.h"
#include "pki/key_agreement.h"

namespace orvex::cryptobox {
namespace {

// Longer than the Base64 of any named-curve P-256 key; refused before any
// decoding work.
constexpr std::size_t MAX_EC_KEY_TEXT = 256;

// getString with a default returns false both for an absent field and for a non-text one. An empty
// text passes here and is judged by the caller.
std::string text(const Values& message, const std::string& field) {
  std::string value;
  if (!message.getString(field, value, "")) {
    throw MalformedHandshakeException(field + " is missing or not a text.");
  }
  return value;
}

}  // namespace

bool isHandshakeKeyID(const std::string& keyID) {
  return keyID.size() == static_cast<std::size_t>(Handshakebox::KEY_ID_LENGTH) &&
         keyID.find_first_not_of(Handshakebox::KEY_ID_ALPHABET) == std::string::npos;
}

int parseKeyValidity(const std::string& text) {
  const std::string limit = std::to_string(EphemeralSymKey::MAX_VALIDITY);
  // The length bound comes from the digits of MAX_VALIDITY, so a longer text is refused before
  // stoi and cannot overflow.
  if (text.empty() || text.size() > limit.size()) return -1;
  if (text.find_first_not_of("0123456789") != std::string::npos) return -1;
  // Examples: "0" gives 0; "007" is refused here; "1000001" passes the length and digit checks but
  // fails the final comparison.
  if (text.size() > 1 && text.front() == '0') return -1;
  const int value = std::stoi(text);  // at most 7 digits: fits
  return value <= EphemeralSymKey::MAX_VALIDITY ? value : -1;
}

HandshakeFields HandshakeFields::read(const Values& message) {
  HandshakeFields fields;
  fields.keyID = text(message, Handshakebox::KEY_ID);
  if (!isHandshakeKeyID(fields.keyID)) {
    throw MalformedHandshakeException(Handshakebox::KEY_ID +
                                      " is not 5 characters of the alphabet.");
  }
  const std::string ecKey = text(message, Handshakebox::EC_KEY);
  // The size cap runs first, so oversized input costs no canonical-form scan.
  if (ecKey.size() > MAX_EC_KEY_TEXT || !util::base64::isCanonical(ecKey)) {
    throw MalformedHandshakeException(Handshakebox::EC_KEY + " is not canonical Base64 of a key.");
  }
  fields.publicKey = util::base64::decode(ecKey);
  try {
    // Constructing the key decodes it and checks the point. Its failure is reported as a malformed
    // field.
    fields.peerKey.emplace(fields.publicKey);
  } catch (const KeyAgreement::KeyAgreementFailedException& e) {
    throw MalformedHandshakeException(Handshakebox::EC_KEY + " is not a P-256 key. (" + e.what() +
                                      ")");
  }
  fields.validityText = text(message, Handshakebox::KEY_VALIDITY);
  fields.validity = parseKeyValidity(fields.validityText);
  if (fields.validity < 0) {
    throw MalformedHandshakeException(Handshakebox::KEY_VALIDITY +
                                      " is not a number of uses from 0 to " +
                                      std::to_string(EphemeralSymKey::MAX_VALIDITY) + ".");
  }
  // SIGNATURE is only required to be a text and its value is discarded. Verification reads it
  // later, and this check ensures that read finds a text.
  text(message, Handshakebox::SIGNATURE);
  return fields;
}

}  // namespace orvex::cryptobox
