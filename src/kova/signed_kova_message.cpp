#include "kova/signed_kova_message.h"

#include <utility>

#include "kova/constants.h"
#include "kova/sym_key.h"
#include "orvex/text.h"

namespace orvex::kova {
namespace {

const std::string INVALID_STRUCTURE = "Message structure is not a valid message structure.";
const std::string NON_CANONICAL_CIPHER_TEXT = "Cipher text must be canonical Base64.";

bool hasStringEqualTo(const Values& values, const std::string& key, const std::string& expected) {
  return values.containsString(key) && values.getString(key) == expected;
}

}  // namespace

SignedKovaMessage::SignedKovaMessage(std::string base64Signature,
                                     const EncryptedKovaMessage& message)
    : EncryptedKovaMessage(message), signature_(std::move(base64Signature)) {}

SignedKovaMessage::SignedKovaMessage(std::string base64Signature, const Nonce& nonce,
                                     std::string keyID, std::string uid, std::string cipherText,
                                     std::string immutableData, std::string mutableData)
    : EncryptedKovaMessage(nonce, std::move(keyID), std::move(uid), std::move(cipherText),
                           std::move(immutableData), std::move(mutableData)),
      signature_(std::move(base64Signature)) {}

SignedKovaMessage::operator Values() const {
  Values values;
  values[Constants::ACTION] = Constants::SYM_MSG;
  values[Constants::VERSION] = Constants::VERSION_VAL;
  values[Constants::KEY_ID] = keyID();
  values[Constants::SENDER] = uid();
  values[Constants::DATA_CIPHER_TEXT] = secretData();
  values[Constants::DATA_IP] = immutableData();
  values[Constants::DATA_MUTABLE] = mutableData();
  values[Constants::NONCE] = static_cast<std::string>(nonce());
  values[Constants::SIGNATURE] = signature_;
  return values;
}

bool SignedKovaMessage::verifyMessageStructure(const Values& values) {
  if (!hasStringEqualTo(values, Constants::ACTION, Constants::SYM_MSG)) return false;
  if (!hasStringEqualTo(values, Constants::VERSION, Constants::VERSION_VAL)) return false;
  for (const std::string* key :
       {&Constants::KEY_ID, &Constants::SENDER, &Constants::DATA_CIPHER_TEXT, &Constants::DATA_IP,
        &Constants::DATA_MUTABLE, &Constants::NONCE, &Constants::SIGNATURE}) {
    if (!values.containsString(*key)) return false;
  }
  return true;
}

SignedKovaMessage SignedKovaMessage::fromMessageStructure(const Values& values) {
  if (!verifyMessageStructure(values)) throw IllegalArgumentException(INVALID_STRUCTURE);
  std::string mutableData = values.getString(Constants::DATA_MUTABLE);
  std::string immutableData = values.getString(Constants::DATA_IP);
  std::string cipherText = values.getString(Constants::DATA_CIPHER_TEXT);
  std::string sender = values.getString(Constants::SENDER);
  std::string keyID = values.getString(Constants::KEY_ID);
  const Nonce nonce(values.getString(Constants::NONCE));
  // A key ID that names no possible key would otherwise get a replay window,
  // a key request and a wait that no answer can ever end.
  SymKey::checkKeyID(keyID);
  // The signature covers the fields joined without separators. Were the
  // lenient decoder's forms accepted, a relay could move characters between
  // the cipher text (ignored after its padding) and the integrity-protected
  // data behind it, and both signature and tag would still verify.
  if (!orvex::util::base64::isCanonical(cipherText))
    throw IllegalStateException(NON_CANONICAL_CIPHER_TEXT);
  return SignedKovaMessage(values.getString(Constants::SIGNATURE), nonce, std::move(keyID),
                           std::move(sender), std::move(cipherText), std::move(immutableData),
                           std::move(mutableData));
}

}  // namespace orvex::kova
