#pragma once

#include <string>

#include "orvex/export.h"

namespace orvex {

// A public key and its private key as byte strings (DER, as the PKI layer
// makes them). Copyable. The private key is wiped when the pair is dropped
// or assigned over.
class KOVA_EXPORT KeyPair {
 public:
  KeyPair() = default;
  KeyPair(std::string publicKey, std::string privateKey);
  KeyPair(const KeyPair&) = default;
  KeyPair(KeyPair&&) noexcept = default;
  KeyPair& operator=(const KeyPair& other);
  KeyPair& operator=(KeyPair&& other) noexcept;
  ~KeyPair();

  const std::string& getPublicKey() const { return publicKey_; }
  const std::string& getPrivateKey() const { return privateKey_; }

 private:
  std::string publicKey_;
  std::string privateKey_;
};

}  // namespace orvex
