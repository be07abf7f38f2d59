#pragma once

#include <optional>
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
  const std::string& getPublicKey() const { return publicKey_; }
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
  std::string publicKey_;
  std::string alias_;
};

// The common names (X.509 commonName attributes) of `subject`, as UTF-8, in
// the order they stand. Nothing when one of them cannot be read as text: a
// name that cannot be compared must not be skipped, or a subject with two
// names could pass for one with a single name.
std::optional<std::vector<std::string>> commonNames(const X509_NAME* subject);

// The identity rule of every certificate that names a user: its subject
// has exactly one common name, and that name is `name`. False for a
// certificate that does not decode.
bool hasSoleCommonName(const Certificate& certificate, const std::string& name);

}  // namespace orvex::cryptobox
