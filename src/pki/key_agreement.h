#pragma once

#include <memory>
#include <optional>
#include <string>

#include "orvex/exception.h"
#include "orvex/key_pair.h"
#include "pki/openssl_util.h"

namespace orvex::cryptobox {

// Elliptic-curve Diffie-Hellman on secp256r1 (NIST P-256).
//
// Keys are byte strings: the public key is the DER of an X.509
// SubjectPublicKeyInfo (named curve, uncompressed point), the private key the
// DER of an unencrypted PKCS#8 PrivateKeyInfo. The shared secret is the
// 32-byte big-endian x-coordinate of the shared point; callers use it directly
// as an AES-256 key. Every operation may run on any thread. doKeyAgreement
// on DER keeps the last keys it decoded (a few private keys, a few hundred
// public keys, found by the SHA-256 of their DER), so that a key used again
// is not decoded again; PublicKey and PrivateKey hold a decoded key
// explicitly.
class KeyAgreement {
 public:
  ORVEX_DECLARE_EXCEPTION(KeyAgreementFailedException);

  // A peer's public key decoded and validated once (on secp256r1, not the
  // point at infinity), for callers that agree with the same peer often.
  // Copies share the decoded key; it is never modified, so copies may be
  // used on several threads at once.
  class PublicKey {
   public:
    // Throws KeyAgreementFailedException: "Key agreement failed." when the
    // point is not a valid point of secp256r1, OpenSSL's text when the bytes
    // do not decode, name another curve or spell out curve parameters.
    explicit PublicKey(const std::string& der);

   private:
    friend class KeyAgreement;
    std::shared_ptr<EVP_PKEY> key_;
  };

  // The own private key decoded once (see PublicKey for sharing).
  class PrivateKey {
   public:
    // Throws KeyAgreementFailedException with OpenSSL's text when the bytes
    // are not a PKCS#8 secp256r1 key.
    explicit PrivateKey(const std::string& der);

   private:
    friend class KeyAgreement;
    explicit PrivateKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
    std::shared_ptr<EVP_PKEY> key_;
  };

  // A fresh pair (public SubjectPublicKeyInfo DER, private PKCS#8 DER) from
  // OpenSSL's CSPRNG. Throws KeyAgreementFailedException if OpenSSL cannot
  // make one.
  static KeyPair generateKeyPair();
  // The same, and `decoded` holds the new private key ready for an
  // agreement: for a pair made for one agreement at once, which then need
  // not decode its own private key again.
  static KeyPair generateKeyPair(std::optional<PrivateKey>& decoded);

  // The shared secret of the own `privateKey` and the peer's `publicKey`
  // (32 bytes). Symmetric: agree(B.public, A.private) equals
  // agree(A.public, B.private). Throws KeyAgreementFailedException
  // "Key agreement failed." when the peer's point is invalid, and with
  // OpenSSL's text when a key does not decode or is not a secp256r1 key.
  static std::string doKeyAgreement(const std::string& publicKey, const std::string& privateKey);

  // Same, with keys decoded beforehand.
  static std::string doKeyAgreement(const PublicKey& publicKey, const PrivateKey& privateKey);
};

}  // namespace orvex::cryptobox
