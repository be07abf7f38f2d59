#pragma once

#include <memory>
#include <string>

#include "orvex/exception.h"
#include "pki/openssl_util.h"

namespace orvex::cryptobox {

// The long-term RSA signatures: RSASSA-PSS with SHA-1, MGF1 with SHA-1 and a
// 20-byte salt (PKCS#1 v2.1). A signature is as long as the modulus (256
// bytes for 2048-bit keys). Private keys are unencrypted PKCS#8
// PrivateKeyInfo DER, public keys X.509 SubjectPublicKeyInfo DER.
// Every operation may run on any thread. The operations that take DER keep
// the last keys they decoded (a few signing keys, a few hundred verification
// keys, found by the SHA-256 of their DER), so that a key used again is not
// decoded again; PrivateKey and PublicKey hold a decoded key explicitly.
class SignUtil {
 public:
  ORVEX_DECLARE_EXCEPTION(SigningFailedException);
  ORVEX_DECLARE_EXCEPTION(VerificationFailedException);

  // An RSA private key decoded once, for a key that signs again and again
  // (the identity's signing key). Copies share the decoded key, which is
  // never modified: copies may sign on several threads at once.
  class PrivateKey {
   public:
    // Throws SigningFailedException with OpenSSL's text when the bytes are
    // not an RSA PKCS#8 key.
    explicit PrivateKey(const std::string& der);

   private:
    friend class SignUtil;
    std::shared_ptr<EVP_PKEY> key_;
  };

  // An RSA public key decoded once (a peer's certificate key); shared like
  // PrivateKey.
  class PublicKey {
   public:
    // Throws VerificationFailedException with OpenSSL's text when the bytes
    // are not an RSA SubjectPublicKeyInfo (a bare PKCS#1 RSAPublicKey is
    // refused too).
    explicit PublicKey(const std::string& der);

   private:
    friend class SignUtil;
    std::shared_ptr<EVP_PKEY> key_;
  };

  // Signs `message` (any bytes, the empty string too). Each call draws a
  // fresh salt, so two signatures of one message differ. Throws
  // SigningFailedException with OpenSSL's text when the key does not decode
  // or cannot sign (too short for the scheme, not RSA).
  static std::string signData(const std::string& message, const std::string& privateKey);
  static std::string signData(const std::string& message, const PrivateKey& privateKey);

  // True when `signature` is a valid signature of `message` under the key;
  // false for any mismatch (other key, altered message or signature, wrong
  // length). Throws VerificationFailedException only when the key does not
  // decode.
  static bool verifySignature(const std::string& message, const std::string& signature,
                              const std::string& publicKey);
  static bool verifySignature(const std::string& message, const std::string& signature,
                              const PublicKey& publicKey);
};

}  // namespace orvex::cryptobox
