#pragma once

#include <string>

#include "kova/encrypted_kova_message.h"
#include "orvex/values.h"

namespace orvex::kova {

// An EncryptedKovaMessage with its sender's signature: the protected message
// ("SYM_MSG") as it travels between applications.
//
// Wire form: a JSON object whose members are all strings: "ACTION" =
// "SYM_MSG", "VERSION" = "0.5.0-draft1", "KEY_ID", "SENDER", "CIPHER_TEXT",
// "INTEGRITY_PROTECTED", "MUTABLE", "NONCE", "SIGNATURE". Unknown members are
// ignored when reading.
class SignedKovaMessage : public EncryptedKovaMessage {
 public:
  SignedKovaMessage(std::string base64Signature, const EncryptedKovaMessage& message);
  SignedKovaMessage(std::string base64Signature, const Nonce& nonce, std::string keyID,
                    std::string uid, std::string cipherText, std::string immutableData,
                    std::string mutableData, std::optional<std::string> cipherBytes = std::nullopt);

  const std::string& base64Signature() const { return signature_; }

  // The nine members of the wire form.
  operator Values() const;  // NOLINT

  // The wire form's text: exactly util::json::encode of the members (the
  // writer's styled form). When no value needs escaping, as with the
  // Base64 and identifier members, it is written without a JSON tree.
  std::string toText() const;

  // True when `values` has ACTION "SYM_MSG", VERSION exactly "0.5.0-draft1"
  // and the seven other members as strings. Never throws.
  static bool verifyMessageStructure(const Values& values);

  // Reads a received message. IllegalArgumentException "Message structure is
  // not a valid message structure." when verifyMessageStructure fails;
  // IllegalStateException when the NONCE text is not the text of a 4-byte
  // nonce (see Nonce::fromBase64Nonce), the KEY_ID text is not that of an
  // 8-byte key ID ("Key ID must be 8 bytes.") or the CIPHER_TEXT is not
  // canonical Base64 ("Cipher text must be canonical Base64."). Never leaks a
  // JSON error.
  static SignedKovaMessage fromMessageStructure(const Values& values);

  // Reads a received message's text: what fromMessageStructure gives for
  // the parsed text, and the same exceptions (orvex::Exception "Could not
  // parse JSON: ..." for text that is not JSON). A text in the writer's
  // plain form is read without building a JSON tree.
  static SignedKovaMessage fromText(const std::string& text);

 private:
  // The checks and the reading that fromMessageStructure and fromText share,
  // once the structure is known to be right.
  static SignedKovaMessage fromMembers(std::string signature, const std::string& nonceText,
                                       std::string keyID, std::string sender,
                                       std::string cipherText, std::string immutableData,
                                       std::string mutableData);

  std::string signature_;
};

}  // namespace orvex::kova
