#pragma once

#include <string>
#include <vector>

namespace kova_test {

// A certificate together with its private key.
struct TestCert {
  std::string der;             // the certificate, DER
  std::string key;             // its private key, unencrypted PKCS#8 DER; empty when the
                               // certificate was made for a given public key
  std::string pem() const;     // the certificate as PEM
  std::string keyPem() const;  // the key as PKCS#8 PEM ("PRIVATE KEY")
};

enum class KeyKind { Rsa2048, EcP256 };

// What to put in a test certificate.
struct CertSpec {
  std::string commonName = {};
  std::vector<std::string> moreCommonNames = {};  // further CN attributes, after commonName
  bool ca = false;  // basicConstraints CA:TRUE and keyCertSign
  KeyKind keyKind = KeyKind::Rsa2048;
  long validFromSeconds = -3600;             // notBefore, relative to now
  long validUntilSeconds = 30L * 24 * 3600;  // notAfter, relative to now
  std::string subjectAltName = {};           // e.g. "IP:127.0.0.1,DNS:localhost"
  std::string extendedKeyUsage = {};         // e.g. "serverAuth"; none when empty
  std::string publicKey = {};                // SubjectPublicKeyInfo DER to certify instead of a
                                             // freshly generated key (then `key` stays empty)
  std::string privateKey = {};               // PKCS#8 DER of a key to reuse instead of a
                                             // freshly generated one
};

// A self-signed certificate (SHA-256) with a fresh key.
TestCert makeSelfSigned(const CertSpec& spec);

// A certificate issued (signed with SHA-256) by `issuer`, which needs its key.
TestCert issueCert(const TestCert& issuer, const CertSpec& spec);

// Writes a PKCS#12 file with `openssl pkcs12 -export`: `entry` with its key
// under `alias`, plus `further` as additional certificates. `legacy` selects
// the algorithms of OpenSSL 1.1 (RC2-40 and triple DES PBEs); `withKey`
// false leaves the key bag out. Throws std::runtime_error when openssl fails.
void exportPkcs12(const std::string& path, const std::string& password, const TestCert& entry,
                  const std::vector<TestCert>& further = {}, const std::string& alias = "entry",
                  bool legacy = false, bool withKey = true);

// Writes a trust store: a PKCS#12 file holding only `ca` (no key), alias "ca".
void writeTrustStore(const std::string& path, const std::string& password, const TestCert& ca);

// One of the fixed RSA-2048 test keys (index 0..3), as PKCS#8 DER: for tests
// that need RSA keys without waiting for their generation.
std::string testRsaKey(int index);

// A small PKI, made once per process and shared by every test that asks for
// it. Its RSA keys are the fixed test keys (root 0, intermediate 1, stranger
// root 2; the leaves other than ecLeaf share key 3); certificates are fresh.
struct TestPki {
  TestCert root;          // self-signed certificate authority
  TestCert intermediate;  // certificate authority issued by root
  TestCert leaf;          // "leaf", issued by intermediate
  TestCert directLeaf;    // "direct", issued by root
  TestCert expiredLeaf;   // "expired", issued by root, validity ended a day ago
  TestCert ecLeaf;        // "ec", P-256 key, issued by root
  TestCert strangerRoot;  // another self-signed certificate authority
  TestCert strangerLeaf;  // "stranger", issued by strangerRoot

  static const TestPki& shared();
};

}  // namespace kova_test
