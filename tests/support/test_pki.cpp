/*
 * Builds X.509 test certificates in memory with OpenSSL and hands them out as DER strings inside
 * TestCert, converting to PEM only on request. Every certificate goes through build, which takes
 * the subject key from a given private key, a given public key or fresh generation, then fills in
 * name, validity and extensions, and signs with the issuer's key or its own. issueCert decodes the
 * issuer's certificate and key from their DER strings on every call, so TestCert stays plain data.
 * exportPkcs12 writes PEM files into a temporary directory and runs the openssl command line tool
 * on them. TestPki::shared chains these calls once into a small fixed hierarchy.
 */
#include "support/test_pki.h"

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "pki/openssl_util.h"
#include "support/python.h"
#include "support/temp_dir.h"
#include "support/test_pki_keys.h"

namespace kova_test {
namespace {

namespace ossl = orvex::openssl;

// Appends ossl::errorText() to the message, so a failure reports both the step and OpenSSL's own
// reason.
[[noreturn]] void failed(const std::string& what) {
  throw std::runtime_error("test PKI: " + what + ": " + ossl::errorText());
}

const unsigned char* bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// RSA gets 2048 bits and the other kind gets a P-256 curve key; a null result from
// EVP_PKEY_Q_keygen becomes an exception here.
ossl::EvpPkey generateKey(KeyKind kind) {
  ossl::EvpPkey key(kind == KeyKind::Rsa2048
                        ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048))
                        : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) failed("key generation");
  return key;
}

ossl::EvpPkey privateKeyFromDer(const std::string& der) {
  const unsigned char* cursor = bytes(der);
  // Expects unencrypted PKCS#8 DER, the form that TestCert::key and CertSpec::privateKey hold.
  ossl::Pkcs8InfoPtr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size())));
  if (!info) failed("decoding a private key");
  ossl::EvpPkey key(EVP_PKCS82PKEY(info.get()));
  if (!key) failed("decoding a private key");
  return key;
}

std::string privateKeyToDer(EVP_PKEY* key) {
  ossl::Pkcs8InfoPtr info(EVP_PKEY2PKCS8(key));
  if (!info) failed("encoding a private key");
  // The first call, with no output buffer, only measures the encoding; the second writes into the
  // sized string and advances the cursor past it.
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
  std::string der(static_cast<std::size_t>(length), '\0');
  unsigned char* cursor = reinterpret_cast<unsigned char*>(der.data());
  i2d_PKCS8_PRIV_KEY_INFO(info.get(), &cursor);
  return der;
}

ossl::X509Ptr certificateFromDer(const std::string& der) {
  const unsigned char* cursor = bytes(der);
  ossl::X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  if (!certificate) failed("decoding a certificate");
  return certificate;
}

void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  // No configuration database is used, so values such as hash or keyid:always are resolved only
  // from the issuer and subject certificates set next.
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  ossl::X509ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) failed("extension");
}

// Builds and signs a certificate for `spec`; `issuer` null means self-signed.
TestCert build(const CertSpec& spec, X509* issuer, EVP_PKEY* issuerKey) {
  TestCert result;
  ossl::EvpPkey subjectKey;
  // A given private key takes precedence over a given public key, and a key is generated only when
  // neither is given; with only a public key, result.key stays empty.
  if (!spec.privateKey.empty()) {
    subjectKey = privateKeyFromDer(spec.privateKey);
    result.key = spec.privateKey;
  } else if (spec.publicKey.empty()) {
    subjectKey = generateKey(spec.keyKind);
    result.key = privateKeyToDer(subjectKey.get());
  } else {
    const unsigned char* cursor = bytes(spec.publicKey);
    subjectKey.reset(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(spec.publicKey.size())));
    if (!subjectKey) failed("decoding the public key to certify");
  }

  ossl::X509Ptr certificate(X509_new());
  if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1) failed("X509_new");
  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) failed("serial");
  // Clearing the top bit keeps the 64-bit serial a positive ASN.1 integer.
  serial[0] &= 0x7f;
  ossl::BignumPtr number(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!number ||
      BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate.get())) == nullptr)
    failed("serial");

  X509_NAME* subject = X509_get_subject_name(certificate.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, bytes(spec.commonName),
                                 static_cast<int>(spec.commonName.size()), -1, 0) != 1) {
    failed("subject");
  }
  // Each extra name becomes another CN attribute after the first one, in the given order.
  for (const std::string& more : spec.moreCommonNames) {
    if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, bytes(more),
                                   static_cast<int>(more.size()), -1, 0) != 1) {
      failed("subject");
    }
  }
  // With no issuer, the certificate names itself as issuer and later signs with its own subject
  // key.
  X509* signer = issuer != nullptr ? issuer : certificate.get();
  if (X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer)) != 1) failed("issuer");
  // Both times are offsets from now: expiredLeaf's -2*86400 and -86400 give a certificate valid
  // from two days ago until one day ago.
  if (X509_gmtime_adj(X509_getm_notBefore(certificate.get()), spec.validFromSeconds) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(certificate.get()), spec.validUntilSeconds) == nullptr) {
    failed("validity");
  }
  if (X509_set_pubkey(certificate.get(), subjectKey.get()) != 1) failed("public key");

  addExtension(certificate.get(), signer, NID_basic_constraints,
               spec.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  // A CA gets keyCertSign and cRLSign whatever its key; an end entity gets digitalSignature plus
  // keyAgreement for a P-256 key, or keyEncipherment for RSA.
  addExtension(
      certificate.get(), signer, NID_key_usage,
      spec.ca ? "critical,keyCertSign,cRLSign"
              : (spec.keyKind == KeyKind::EcP256 ? "critical,digitalSignature,keyAgreement"
                                                 : "critical,digitalSignature,keyEncipherment"));
  addExtension(certificate.get(), signer, NID_subject_key_identifier, "hash");
  // The authority key identifier is taken from the issuer set in the context, so a self-signed
  // certificate carries none.
  if (issuer != nullptr)
    addExtension(certificate.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (!spec.subjectAltName.empty())
    addExtension(certificate.get(), signer, NID_subject_alt_name, spec.subjectAltName);
  if (!spec.extendedKeyUsage.empty())
    addExtension(certificate.get(), signer, NID_ext_key_usage, spec.extendedKeyUsage);

  EVP_PKEY* signingKey = issuer != nullptr ? issuerKey : subjectKey.get();
  if (X509_sign(certificate.get(), signingKey, EVP_sha256()) <= 0) failed("signing");

  // Same measure-then-write encoding as in privateKeyToDer.
  const int length = i2d_X509(certificate.get(), nullptr);
  result.der.assign(static_cast<std::size_t>(length), '\0');
  unsigned char* cursor = reinterpret_cast<unsigned char*>(result.der.data());
  i2d_X509(certificate.get(), &cursor);
  return result;
}

// runCommand collects the tool's output, and a nonzero status throws with that output so a failing
// test shows openssl's message.
void runOpenssl(const std::string& command) {
  std::string output;
  if (runCommand(command, &output) != 0)
    throw std::runtime_error("test PKI: `" + command + "` failed: " + output);
}

}  // namespace

// Decodes der again on each call; nothing is cached.
std::string TestCert::pem() const {
  ossl::X509Ptr certificate = certificateFromDer(der);
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate.get()) != 1) failed("PEM");
  return ossl::bioContent(bio.get());
}

std::string TestCert::keyPem() const {
  ossl::EvpPkey privateKey = privateKeyFromDer(key);
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  // A null cipher and null password write the key unencrypted, as a PRIVATE KEY block.
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), privateKey.get(), nullptr, nullptr, 0,
                                            nullptr, nullptr) != 1) {
    failed("PEM");
  }
  return ossl::bioContent(bio.get());
}

std::string testRsaKey(int index) {
  // Valid indexes run from 0 to TEST_RSA_KEY_COUNT - 1; the stored PEM is converted to the PKCS#8
  // DER form that the rest of this code uses.
  if (index < 0 || index >= TEST_RSA_KEY_COUNT) throw std::out_of_range("no such test key");
  const std::string pem = TEST_RSA_KEYS[index];
  ossl::BioPtr bio = ossl::memoryBio(pem);
  ossl::EvpPkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) failed("reading a test key");
  return privateKeyToDer(key.get());
}

TestCert makeSelfSigned(const CertSpec& spec) { return build(spec, nullptr, nullptr); }

// The issuer's certificate and key are decoded from its TestCert on each call, so an issuer whose
// key is empty fails in privateKeyFromDer.
TestCert issueCert(const TestCert& issuer, const CertSpec& spec) {
  ossl::X509Ptr issuerCertificate = certificateFromDer(issuer.der);
  ossl::EvpPkey issuerKey = privateKeyFromDer(issuer.key);
  return build(spec, issuerCertificate.get(), issuerKey.get());
}

void exportPkcs12(const std::string& path, const std::string& password, const TestCert& entry,
                  const std::vector<TestCert>& further, const std::string& alias, bool legacy,
                  bool withKey) {
  // The password, certificate, key and chain go into files in this directory, which is removed
  // with its content when the function returns, after openssl has run.
  TempDir dir;
  // The password reaches openssl through -passout file: rather than through the command line.
  writeFile(dir.file("password"), password);
  writeFile(dir.file("entry.pem"), entry.pem());
  std::string command = "openssl pkcs12 -export -in " + dir.file("entry.pem") + " -name '" + alias +
                        "' -passout file:" + dir.file("password") + " -out '" + path + "'";
  // Example: withKey false with two further certificates adds -nokeys, and -certfile pointing at
  // one PEM file that holds both certificates in the given order.
  if (withKey) {
    writeFile(dir.file("key.pem"), entry.keyPem());
    command += " -inkey " + dir.file("key.pem");
  } else {
    command += " -nokeys";
  }
  if (!further.empty()) {
    std::string chain;
    for (const TestCert& certificate : further) chain += certificate.pem();
    writeFile(dir.file("chain.pem"), chain);
    command += " -certfile " + dir.file("chain.pem");
  }
  if (legacy) command += " -legacy";
  runOpenssl(command);
}

void writeTrustStore(const std::string& path, const std::string& password, const TestCert& ca) {
  // Passes no further certificates, alias "ca", the default (non-legacy) algorithms and no key
  // bag.
  exportPkcs12(path, password, ca, {}, "ca", false, false);
}

const TestPki& TestPki::shared() {
  // A function-local static, initialized once even with concurrent callers; every later call
  // returns the same hierarchy.
  static const TestPki pki = [] {
    TestPki made;
    // Root comes first, since every other certificate except strangerRoot is issued by it or below
    // it.
    made.root =
        makeSelfSigned({.commonName = "Kova Test Root", .ca = true, .privateKey = testRsaKey(0)});
    made.intermediate = issueCert(
        made.root,
        {.commonName = "Kova Test Intermediate", .ca = true, .privateKey = testRsaKey(1)});
    made.leaf = issueCert(made.intermediate, {.commonName = "leaf", .privateKey = testRsaKey(3)});
    // Refers to leaf's PKCS#8 DER, which is test key 3; directLeaf, expiredLeaf and strangerLeaf
    // reuse it, so they differ from leaf only in issuer, name and validity.
    const std::string& leafKey = made.leaf.key;
    made.directLeaf = issueCert(made.root, {.commonName = "direct", .privateKey = leafKey});
    made.expiredLeaf = issueCert(made.root, {.commonName = "expired",
                                             .validFromSeconds = -2 * 86400,
                                             .validUntilSeconds = -86400,
                                             .privateKey = leafKey});
    // No privateKey is given here, so build generates a fresh P-256 key when the hierarchy is
    // first made.
    made.ecLeaf = issueCert(made.root, {.commonName = "ec", .keyKind = KeyKind::EcP256});
    // Uses the same common name as root but key 2, so its name matches root's while signatures
    // made by either key do not verify under the other.
    made.strangerRoot =
        makeSelfSigned({.commonName = "Kova Test Root", .ca = true, .privateKey = testRsaKey(2)});
    made.strangerLeaf =
        issueCert(made.strangerRoot, {.commonName = "stranger", .privateKey = leafKey});
    return made;
  }();
  return pki;
}

}  // namespace kova_test
