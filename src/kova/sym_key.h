#pragma once

#include <string>

#include "kova/nonce.h"

namespace orvex::kova {

// A group key: 32 key bytes named by an 8-byte key ID, with the message
// counter of the key.
//
// A local key (made here) encrypts; its counter hands out the nonces. A
// received (external) key only decrypts and has no usable counter. The key
// ID's Base64 text (12 characters) names the key on the wire and in the key
// cache. The key bytes are wiped when a SymKey is dropped.
class SymKey {
 public:
  static constexpr int KEY_ID_LENGTH_IN_BYTES = 8;
  static constexpr int SYM_KEY_LENGTH_IN_BYTES = 32;

  // A new local key: random key ID and key, counter at 0.
  SymKey();

  // A key received from another user, from the Base64 texts of its ID and of
  // its key bytes; external, counter at 0. IllegalStateException
  // "Key ID must be 8 bytes." when the ID text does not decode to 8 bytes or
  // is not the canonical text of its bytes (the text names the key in the
  // caches, so it must be the one the key itself gives); IllegalStateException
  // "Key must be 32 bytes." when the key text is not the canonical text of 32
  // bytes.
  SymKey(const std::string& base64KeyID, const std::string& base64Key);

  // A key read back from saved state, with the same checks as above. A local
  // key comes back spent: its counter may have advanced after the state was
  // written, and a repeated (key, nonce) pair would break AES-GCM, so it may
  // still decrypt and be shared but never encrypts again.
  static SymKey restored(const std::string& base64KeyID, const std::string& base64Key,
                         bool external);

  // Throws the IllegalStateException "Key ID must be 8 bytes." unless
  // `base64KeyID` is the canonical Base64 text of 8 bytes.
  static void checkKeyID(const std::string& base64KeyID);
  // Throws the IllegalStateException "Key must be 32 bytes." unless
  // `base64Key` is the canonical Base64 text of 32 bytes.
  static void checkKey(const std::string& base64Key);

  // Copies take all fields; the copy's counter has a lock of its own.
  SymKey(const SymKey& other) = default;
  SymKey& operator=(const SymKey& other);
  ~SymKey();

  const std::string& keyID() const { return keyID_; }
  const std::string& key() const { return key_; }
  bool isExternal() const { return external_; }

  // The counter. IllegalStateException "SymKey is used for decryption." for
  // an external key.
  Nonce& nonce();

 private:
  std::string keyID_;
  std::string key_;
  Nonce nonce_;
  bool external_ = false;
};

}  // namespace orvex::kova
