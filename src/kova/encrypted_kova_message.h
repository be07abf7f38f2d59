#pragma once

#include <optional>
#include <string>

#include "kova/kova_message.h"
#include "kova/nonce.h"

namespace orvex::kova {

// A KovaMessage whose secret data is the Base64 cipher text (cipher bytes and
// tag) under the key named by keyID(), made with nonce().
class EncryptedKovaMessage : public KovaMessage {
 public:
  // keyID is the Base64 text of the 8 key-ID bytes. `cipherBytes`, when
  // given, are the bytes that cipherText encodes (a received message's, as
  // its reader decoded them): decryption uses them instead of decoding again.
  EncryptedKovaMessage(const Nonce& nonce, std::string keyID, std::string uid,
                       std::string cipherText, std::string immutableData, std::string mutableData,
                       std::optional<std::string> cipherBytes = std::nullopt);

  const Nonce& nonce() const { return nonce_; }
  const std::string& keyID() const { return keyID_; }
  const std::optional<std::string>& cipherBytes() const { return cipherBytes_; }

  // What the sender's signature covers: "SYM_MSG", "VERSION", the key ID
  // text, the UID, the nonce text, the cipher text and the immutable data,
  // concatenated without separators. The mutable data is not part of it.
  std::string getDataString() const;

 private:
  Nonce nonce_;
  std::string keyID_;
  std::optional<std::string> cipherBytes_;
};

}  // namespace orvex::kova
