#pragma once

#include <string>

namespace orvex::kova {

// The content of an answer to a key request ("ACCESS_RESP"): the key ID
// text, the UID of the user who gives the key and the Base64 text of the 32
// key bytes.
class Response {
 public:
  Response(std::string keyID, std::string sender, std::string base64Key);

  const std::string& keyID() const { return keyID_; }
  const std::string& sender() const { return sender_; }
  const std::string& base64Key() const { return base64Key_; }

  // What the giver's signature covers: "ACCESS_RESP", the version value
  // "0.5.0-draft1", the key ID text, the sender's UID and the key text,
  // concatenated without separators. Because nothing separates the fields,
  // a reader accepts each field only in its one exact form (see
  // SignedResponse::fromMessageStructure).
  std::string getDataString() const;

 private:
  std::string keyID_;
  std::string sender_;
  std::string base64Key_;
};

}  // namespace orvex::kova
