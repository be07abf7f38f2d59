/*
 * Builds, writes and reads the signed key-request answer. The conversion to Values writes the six
 * wire members. Reading first checks the structure, then runs SymKey's checks on the key ID and
 * key before any object is built, so an answer read from the wire carries only checked fields.
 */
#include "kova/signed_response.h"

#include <utility>

#include "kova/constants.h"
#include "kova/sym_key.h"

namespace orvex::kova {
namespace {

const std::string INVALID_STRUCTURE = "Message structure is not a valid message structure.";

bool hasStringEqualTo(const Values& values, const std::string& key, const std::string& expected) {
  return values.containsString(key) && values.getString(key) == expected;
}

}  // namespace

SignedResponse::SignedResponse(const Response& response, std::string base64Signature)
    : Response(response), signature_(std::move(base64Signature)) {}

SignedResponse::SignedResponse(std::string keyID, std::string sender, std::string base64Key,
                               std::string base64Signature)
    : Response(std::move(keyID), std::move(sender), std::move(base64Key)),
      signature_(std::move(base64Signature)) {}

SignedResponse::operator Values() const {
  Values values;
  // ACTION and VERSION come from the constants rather than stored fields, so every answer is
  // written as an ACCESS_RESP of this version.
  values[Constants::ACTION] = Constants::ACCESS_RESP;
  values[Constants::VERSION] = Constants::VERSION_VAL;
  values[Constants::KEY_ID] = keyID();
  values[Constants::SENDER] = sender();
  values[Constants::KEY] = base64Key();
  values[Constants::SIGNATURE] = signature_;
  return values;
}

bool SignedResponse::verifyMessageStructure(const Values& values) {
  if (!hasStringEqualTo(values, Constants::ACTION, Constants::ACCESS_RESP)) return false;
  if (!hasStringEqualTo(values, Constants::VERSION, Constants::VERSION_VAL)) return false;
  // Members beyond these are never looked at, so extra ones pass.
  for (const std::string* key :
       {&Constants::KEY_ID, &Constants::SENDER, &Constants::KEY, &Constants::SIGNATURE}) {
    if (!values.containsString(*key)) return false;
  }
  return true;
}

SignedResponse SignedResponse::fromMessageStructure(const Values& values) {
  if (!verifyMessageStructure(values)) throw IllegalArgumentException(INVALID_STRUCTURE);
  std::string signature = values.getString(Constants::SIGNATURE);
  std::string key = values.getString(Constants::KEY);
  std::string sender = values.getString(Constants::SENDER);
  std::string keyID = values.getString(Constants::KEY_ID);
  // These run after the structure check, so a malformed record gets the structure error first;
  // either check throws before anything is built.
  SymKey::checkKeyID(keyID);
  SymKey::checkKey(key);
  return SignedResponse(std::move(keyID), std::move(sender), std::move(key), std::move(signature));
}

}  // namespace orvex::kova
