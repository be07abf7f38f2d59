#pragma once

#include <string>

#include "pki/certificate_validation.h"
#include "pki/openssl_util.h"

namespace orvex::keyserver {

// The key server's certificate authority and its own TLS identity, kept in
// the data directory:
//   server.secret   a random passphrase only the server knows (mode 0600)
//   ca.pem          the authority's certificate (what clients trust)
//   ca.key          its private key, PKCS#8 PEM sealed with server.secret
//   tls.pem         the server's TLS certificate, issued by the authority
//   tls.key         its private key, sealed like ca.key
//   truststore.p12  PKCS#12 holding ca.pem under the alias "ca", sealed with
//                   the trust store password, for clients
// The first start creates them; later starts reuse them. The TLS certificate
// is issued again when it does not name the host or is about to expire.
// Every client knows the trust store password, so it must not open the
// private keys: keys sealed with it (as earlier versions did) are read once
// more with it and sealed again with server.secret.
class Authority {
 public:
  static constexpr const char* SERVER_SECRET_FILE = "server.secret";
  static constexpr const char* CA_CERTIFICATE_FILE = "ca.pem";
  static constexpr const char* CA_KEY_FILE = "ca.key";
  static constexpr const char* TLS_CERTIFICATE_FILE = "tls.pem";
  static constexpr const char* TLS_KEY_FILE = "tls.key";
  static constexpr const char* TRUST_STORE_FILE = "truststore.p12";
  static constexpr long USER_CERTIFICATE_DAYS = 365;

  // Loads or creates the files in `directory` for a server reached as `host`
  // (an IP literal or a DNS name); `trustStorePassword` seals the trust
  // store. Throws std::runtime_error when a file cannot be read, written or
  // unsealed.
  Authority(const std::string& directory, const std::string& host,
            const std::string& trustStorePassword);
  Authority(const Authority&) = delete;
  Authority& operator=(const Authority&) = delete;
  ~Authority();  // wipes the server secret

  // The authority's certificate as PEM (answered as "kdc").
  const std::string& certificatePem() const { return caPem_; }

  // SHA-256 of the authority's certificate (DER), lower-case hex: what a
  // shared user store is tied to.
  std::string fingerprint() const { return fingerprintOf(caPem_); }
  // The same for the certificate PEM `pem` (ca.pem of a data directory).
  // Throws std::runtime_error when it is no certificate.
  static std::string fingerprintOf(const std::string& pem);

  EVP_PKEY* tlsKey() const { return tlsKey_.get(); }
  X509* tlsCertificate() const { return tlsCertificate_.get(); }
  X509* certificate() const { return caCertificate_.get(); }

  // A certificate for `key` with subject CN=`commonName`, a random serial,
  // valid from now for USER_CERTIFICATE_DAYS days, for signing only and with
  // the extended key usage of a TLS client: never usable as a server's. PEM.
  std::string issueUserCertificate(const std::string& commonName, EVP_PKEY* key) const;

  // The private key in the file `path`, sealed with server.secret like
  // ca.key; when the file does not exist yet, `generate()` makes the key and
  // it is written there (mode 0600) first. Throws std::runtime_error when
  // the file cannot be read, unsealed or written.
  openssl::EvpPkey loadOrCreateSealedKey(const std::string& path,
                                         openssl::EvpPkey (*generate)()) const;

 private:
  void loadOrCreateSecret();
  void createAuthority();
  void loadAuthority(const std::string& trustStorePassword);
  void ensureTlsCertificate(const std::string& host, const std::string& trustStorePassword);
  void ensureTrustStore(const std::string& trustStorePassword) const;
  openssl::EvpPkey unsealKey(const std::string& path, const std::string& trustStorePassword);
  std::string file(const char* name) const;

  std::string directory_;
  std::string secret_;
  openssl::EvpPkey caKey_;
  openssl::X509Ptr caCertificate_;
  std::string caPem_;
  openssl::EvpPkey tlsKey_;
  openssl::X509Ptr tlsCertificate_;
};

}  // namespace orvex::keyserver
