#pragma once

#include <string>

#include "orvex/exception.h"
#include "pki/der_codec.h"
#include "pki/openssl_util.h"

namespace orvex::cryptobox {

// A new long-term RSA signing key (2048 bits, exponent 65537) and a PKCS#10
// request for it, made for a UID by the constructor and only read after.
class CertificateSigningRequest {
 public:
  class Exception : public ::orvex::Exception {
   public:
    explicit Exception(const std::string& message) : ::orvex::Exception(message) {}
  };

  // Generates the key and the request, whose subject is CN = `uid` without a
  // leading "#" and which is signed with SHA-1 by the new key. Throws
  // CertificateSigningRequest::Exception "Could not decode certificate
  // signing request public key." / "Couldn't create CSR.".
  explicit CertificateSigningRequest(const std::string& uid);
  CertificateSigningRequest(const CertificateSigningRequest&) = default;
  CertificateSigningRequest(CertificateSigningRequest&&) noexcept = default;
  // Assignments wipe the private key they replace.
  CertificateSigningRequest& operator=(const CertificateSigningRequest& other);
  CertificateSigningRequest& operator=(CertificateSigningRequest&& other) noexcept;
  ~CertificateSigningRequest();  // wipes the private key

  // The request as PEM ("CERTIFICATE REQUEST") followed by one NUL character.
  const std::string& getEncoded() const { return encoded_; }
  // The UID without a leading "#".
  const std::string& getUID() const { return uid_; }
  // The RSA public key, SubjectPublicKeyInfo DER.
  const std::string& getPublicKey() const { return publicKey_; }
  // The RSA private key, unencrypted PKCS#8 DER.
  const std::string& getPrivateKey() const { return privateKey_; }

 private:
  std::string encoded_;
  std::string uid_;
  std::string publicKey_;
  std::string privateKey_;
};

}  // namespace orvex::cryptobox

// Fills `request`: version field 1, subject CN = `uid` (appended to the
// subject name as given), public key `key`, signed with `key` and SHA-1.
// False at the first step that fails.
bool createCSR(X509_REQ* request, EVP_PKEY* key, const std::string& uid);

// Makes a request as above and sets `out` to its PEM text followed by one NUL
// character. False when any step fails.
bool createCSR(EVP_PKEY* key, const std::string& uid, std::string& out);
