#pragma once

#include <string>
#include <vector>

#include "pki/cipher_exception.h"
#include "pki/der_codec.h"

namespace orvex::cryptobox {

// An X.509 certificate as the library carries it: the DER bytes, the
// certificate's RSA public key and its alias, both taken from the DER when
// the object is made. A plain value: no OpenSSL object is kept, and a
// certificate is never changed after construction (except by decode), so it
// may be read on any thread. Chains are std::vector<Certificate>, leaf first,
// then the certificates that issued it towards the root.
class Certificate {
 public:
  // All three fields empty.
  Certificate() = default;

  // Decodes `der`. Throws CipherException "Could not decode certificate."
  // when the bytes are not exactly one DER certificate, "Could not decode
  // certificate public key." when its RSA key cannot be encoded.
  explicit Certificate(const std::string& der);

  // The DER bytes given at construction.
  const std::string& getEncoded() const { return encoded_; }
  // The RSA public key as SubjectPublicKeyInfo DER; empty when the
  // certificate's key is not an RSA key (an elliptic-curve key, say).
  const std::string& getPublicKey() const { return public_key_; }
  // The alias (friendly name) OpenSSL keeps beside a decoded certificate;
  // certificates decoded from plain DER carry none, so it is normally empty.
  const std::string& getAlias() const { return alias_; }

  // Replaces the content with `der` decoded as the constructor does (same
  // exceptions; on failure the certificate is unchanged).
  void decode(const std::string& der);

  // Verifies `chain` (leaf first; the order of the certificates after the
  // leaf does not matter) with this certificate as the only trust anchor,
  // at the current time, with OpenSSL's default verification parameters.
  // True when the chain verifies; false otherwise, after logging each
  // verification error as "Could not verify certificate chain! (depth D,
  // certError E: "text")" (level 5, context 8). Throws
  // IllegalArgumentException "No certificate chain provided." for an empty
  // chain, CipherException "Couldn't load root certificate." /
  // "Couldn't load certificate chain (depth=N)." / "Couldn't load leaf
  // certificate." when a certificate's DER does not decode.
  bool verifyChain(const std::vector<Certificate>& chain) const;

 private:
  std::string encoded_;
  std::string public_key_;
  std::string alias_;
};

}  // namespace orvex::cryptobox
