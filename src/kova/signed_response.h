#pragma once

#include <string>

#include "kova/response.h"
#include "orvex/values.h"

namespace orvex::kova {

// An answer to a key request with the giver's signature: the "ACCESS_RESP"
// record as it travels.
//
// Wire form: a JSON object whose members are all strings: "ACTION" =
// "ACCESS_RESP", "VERSION" = "0.5.0-draft1", "KEY_ID", "SENDER", "KEY",
// "SIGNATURE" (Base64 signature over the Base64 text of the data string).
// Unknown members are ignored when reading.
class SignedResponse : public Response {
 public:
  SignedResponse(const Response& response, std::string base64Signature);
  SignedResponse(std::string keyID, std::string sender, std::string base64Key,
                 std::string base64Signature);

  const std::string& base64Signature() const { return signature_; }

  // The six members of the wire form.
  operator Values() const;  // NOLINT

  // True when `values` has ACTION "ACCESS_RESP", VERSION exactly
  // "0.5.0-draft1" and KEY_ID, SENDER, KEY and SIGNATURE as strings. Never
  // throws.
  static bool verifyMessageStructure(const Values& values);

  // Reads a received answer. IllegalArgumentException "Message structure is
  // not a valid message structure." when verifyMessageStructure fails;
  // IllegalStateException "Key ID must be 8 bytes." unless KEY_ID is the
  // canonical Base64 text of 8 bytes, "Key must be 32 bytes." unless KEY is
  // the canonical Base64 text of 32 bytes. The exact forms matter because
  // the signed data string joins the fields without separators: characters
  // moved from one field to the next would otherwise keep the signature
  // valid.
  static SignedResponse fromMessageStructure(const Values& values);

 private:
  std::string signature_;
};

}  // namespace orvex::kova
