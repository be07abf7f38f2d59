/*
 * Tests for Certificate decoding, the sole-common-name identity check, chain verification against
 * an anchor and trust-store validation, all driven by the shared TestPki fixture of DER
 * certificates and keys. Tests build Certificate objects from fixture DER, mostly through chainOf,
 * which keeps the given order so that order-sensitive cases can be written directly. Chain
 * verification is judged both by its boolean result and by the log text captured while it runs.
 * Undecodable inputs are judged by the exact exception message. The validation tests write a trust
 * store built from the fixture root into a fresh temporary directory before each test and load it
 * through KeyStore.
 */
#include "pki/certificate.h"

#include <gtest/gtest.h>

#include <functional>

#include "pki/certificate_validation.h"
#include "pki/key_store.h"
#include "pki/sign_util.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/errors.h"

namespace orvex::cryptobox {
namespace {

using kova_test::LogCapture;
using kova_test::TempDir;
using kova_test::TestCert;
using kova_test::TestPki;

// Returns the fixture from TestPki::shared; tests only read it, through this const reference.
const TestPki& pki() { return TestPki::shared(); }

using kova_test::errorOf;
// Decodes each fixture certificate's DER into a Certificate in the order given, so a case can put
// the leaf, intermediate or anchor anywhere; an undecodable entry would throw here, before any
// verification runs.
std::vector<Certificate> chainOf(std::initializer_list<const TestCert*> certificates) {
  std::vector<Certificate> chain;
  for (const TestCert* certificate : certificates) chain.emplace_back(certificate->der);
  return chain;
}

TEST(Certificate, DecodesDerRsaKeyAndAlias) {
  const Certificate root(pki().root.der);
  EXPECT_EQ(root.getEncoded(), pki().root.der);
  // A certificate built from DER alone carries no alias.
  EXPECT_EQ(root.getAlias(), "");
  // The public key is the certificate's RSA key: it verifies what the
  // matching private key signs.
  ASSERT_FALSE(root.getPublicKey().empty());
  EXPECT_TRUE(
      SignUtil::verifySignature("m", SignUtil::signData("m", pki().root.key), root.getPublicKey()));
  // A signature made with a different key, the leaf's, must fail under the root's public key.
  EXPECT_FALSE(
      SignUtil::verifySignature("m", SignUtil::signData("m", pki().leaf.key), root.getPublicKey()));

  // A default-constructed Certificate holds nothing: empty DER, empty public key and empty alias.
  const Certificate empty;
  EXPECT_TRUE(empty.getEncoded().empty() && empty.getPublicKey().empty() &&
              empty.getAlias().empty());
}

TEST(Certificate, EllipticCurveCertificateHasNoPublicKey) {
  const Certificate ec(pki().ecLeaf.der);
  EXPECT_EQ(ec.getEncoded(), pki().ecLeaf.der);
  // Only RSA keys are extracted: an EC certificate keeps its DER but reports an empty public key,
  // so an empty result does not by itself mean decoding failed.
  EXPECT_TRUE(ec.getPublicKey().empty());
}

TEST(Certificate, MalformedBytesAreRefused) {
  // The four bad inputs are empty, plain text, a valid certificate with one extra byte, and the
  // same certificate missing its last byte; each must fail with the same message, so neither
  // trailing nor truncated DER is accepted.
  const std::string der = pki().directLeaf.der;
  for (const std::string& bad : {std::string(), std::string("not a certificate"), der + "x",
                                 der.substr(0, der.size() - 1)}) {
    EXPECT_EQ(errorOf([&] { Certificate certificate(bad); }), "Could not decode certificate.");
  }
  Certificate certificate(der);
  // decode on an existing object: a failure throws and keeps the previous certificate, while a
  // success replaces both the DER and the public key derived from it.
  EXPECT_THROW(certificate.decode("junk"), CipherException);
  EXPECT_EQ(certificate.getEncoded(), der);
  certificate.decode(pki().root.der);
  EXPECT_EQ(certificate.getEncoded(), pki().root.der);
  EXPECT_EQ(certificate.getPublicKey(), Certificate(pki().root.der).getPublicKey());
}

// One row of the chain table; chain is a factory that the loop calls only after that row's
// LogCapture exists.
struct ChainCase {
  const char* name;
  std::function<std::vector<Certificate>()> chain;
  bool verifies;
  const char* logged;  // part of the callback's log line, or null
};

// The identity rule rests on reading the subject's common names: one name,
// equal to the UID, and nothing that could hide a second one. (A name that
// cannot be read as text never gets this far: OpenSSL neither encodes nor
// decodes such a subject.)
TEST(CertificateCommonName, OnlyASoleReadableNameMatches) {
  // The UID is a tilde followed by 40 hex characters; the cases below vary the subject's common
  // names around it.
  const std::string uid = "~0123456789abcdef0123456789abcdef01234567";
  struct Case {
    const char* what;
    kova_test::CertSpec spec;
    bool matches;
  };
  // Only the first row matches: a prefix, a different value, or any second common name, even one
  // equal to the UID or a repeat of it, makes the check fail.
  const Case cases[] = {
      {"the UID alone", {.commonName = uid}, true},
      {"another name", {.commonName = "~" + std::string(40, 'x')}, false},
      {"the UID with a prefix", {.commonName = "#" + uid}, false},
      {"the UID and a second name", {.commonName = uid, .moreCommonNames = {"other"}}, false},
      {"a second name equal to the UID", {.commonName = "other", .moreCommonNames = {uid}}, false},
      {"the UID twice", {.commonName = uid, .moreCommonNames = {uid}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kova_test::CertSpec spec = c.spec;
    // Every case is issued with the same RSA test key, so only the subject differs between the
    // certificates.
    spec.privateKey = kova_test::testRsaKey(3);
    const Certificate certificate(kova_test::issueCert(pki().root, spec).der);
    EXPECT_EQ(hasSoleCommonName(certificate, uid), c.matches);
  }
  // An empty certificate has no subject to read; the check returns false instead of throwing.
  EXPECT_FALSE(hasSoleCommonName(Certificate(), uid));
}

// The rows show what verifyChain tolerates: any order, the anchor inside the chain, a repeated
// leaf, the anchor alone, and an EC leaf even though getPublicKey is empty for it. Failures return
// false and log the depth, the numeric certificate error and its text.
TEST(CertificateVerifyChain, TableOfChains) {
  const ChainCase cases[] = {
      {"leaf issued by the anchor", [] { return chainOf({&pki().directLeaf}); }, true, nullptr},
      {"leaf, intermediate",
       [] {
         return chainOf({&pki().leaf, &pki().intermediate});
       },
       true, nullptr},
      {"intermediate, leaf",
       [] {
         return chainOf({&pki().intermediate, &pki().leaf});
       },
       true, nullptr},
      {"leaf, anchor, intermediate",
       [] {
         return chainOf({&pki().leaf, &pki().root, &pki().intermediate});
       },
       true, nullptr},
      {"leaf, intermediate, leaf again (as a key store returns it)",
       [] {
         return chainOf({&pki().leaf, &pki().intermediate, &pki().leaf});
       },
       true, nullptr},
      {"the anchor itself", [] { return chainOf({&pki().root}); }, true, nullptr},
      {"elliptic-curve leaf", [] { return chainOf({&pki().ecLeaf}); }, true, nullptr},
      {"leaf without its intermediate", [] { return chainOf({&pki().leaf}); }, false,
       "(depth 0, certError 20: \"unable to get local issuer certificate\")"},
      {"expired leaf", [] { return chainOf({&pki().expiredLeaf}); }, false,
       "(depth 0, certError 10: \"certificate has expired\")"},
      {"leaf of another authority", [] { return chainOf({&pki().strangerLeaf}); }, false,
       "Could not verify certificate chain! (depth 0"},
      {"another authority with the anchor's name", [] { return chainOf({&pki().strangerRoot}); },
       false, "Could not verify certificate chain! (depth 0"},
  };
  // Every row verifies against the same root anchor; strangerRoot fails despite carrying the
  // anchor's name, so a matching name alone is not enough.
  const Certificate anchor(pki().root.der);
  for (const ChainCase& c : cases) {
    // A new capture per row, so each row's log check sees only its own output; rows that succeed
    // must log nothing at all.
    LogCapture log;
    EXPECT_EQ(anchor.verifyChain(c.chain()), c.verifies) << c.name;
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.contains(c.logged)) << c.name << ": " << log.text();
    } else {
      EXPECT_EQ(log.text(), "") << c.name;
    }
  }
}

// Structural problems throw instead of returning false. With two broken entries the message names
// depth 1 rather than the leaf, so the entries after the first are loaded before the leaf; depth
// counts from the leaf at 0.
TEST(CertificateVerifyChain, UndecodableInputThrows) {
  const Certificate anchor(pki().root.der);
  const Certificate leaf(pki().leaf.der);
  const Certificate broken;  // empty DER
  EXPECT_EQ(errorOf([&] { anchor.verifyChain({}); }), "No certificate chain provided.");
  // The empty-chain error is specifically an IllegalArgumentException.
  EXPECT_THROW(anchor.verifyChain({}), IllegalArgumentException);
  EXPECT_EQ(errorOf([&] { broken.verifyChain({leaf}); }), "Couldn't load root certificate.");
  EXPECT_EQ(errorOf([&] {
              anchor.verifyChain({leaf, Certificate(pki().intermediate.der), broken});
            }),
            "Couldn't load certificate chain (depth=2).");
  EXPECT_EQ(errorOf([&] {
              anchor.verifyChain({broken, broken});
            }),
            "Couldn't load certificate chain (depth=1).");
  EXPECT_EQ(errorOf([&] { anchor.verifyChain({broken}); }), "Couldn't load leaf certificate.");
}

// Each test gets its own temporary directory holding trust.p12, written from the fixture root
// under the password trust-pass.
class CertificateValidationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("trust.p12");
    kova_test::writeTrustStore(path_, "trust-pass", pki().root);
  }
  TempDir dir_;
  std::string path_;
};

// validate reports problems with the chain by returning false and logging, even for an empty
// chain, where verifyChain throws instead.
TEST_F(CertificateValidationTest, TrustsChainsOfTheStoresAuthorityOnly) {
  const KeyStore trustStore(path_, "trust-pass");
  EXPECT_TRUE(
      CertificateValidation::validate(trustStore, chainOf({&pki().leaf, &pki().intermediate})));
  {
    LogCapture log;
    EXPECT_FALSE(CertificateValidation::validate(trustStore, chainOf({&pki().strangerLeaf})));
    EXPECT_TRUE(log.contains("Certificate chain could not be validated.")) << log.text();
  }
  {
    LogCapture log;
    EXPECT_FALSE(CertificateValidation::validate(trustStore, {}));
    EXPECT_TRUE(log.contains("No certificate chain supplied.")) << log.text();
  }
}

// Problems with the store itself behave differently: a missing file or a wrong password throws,
// while a readable store that holds no certificate returns false and logs.
TEST_F(CertificateValidationTest, TrustStoreFailuresAreThrownOrLogged) {
  const auto chain = chainOf({&pki().directLeaf});
  EXPECT_THROW(CertificateValidation::validate(KeyStore(dir_.file("missing.p12"), "x"), chain),
               IOException);
  EXPECT_THROW(CertificateValidation::validate(KeyStore(path_, "wrong"), chain), CipherException);

  // A store that holds a key but no certificate has no anchor.
  const std::string keyOnly = dir_.file("key-only.p12");
  // Builds a PKCS#12 that holds only the direct leaf's private key, with no certificate, under the
  // password p.
  openssl::EvpPkey key = DER_to_EVP_PKEY(pki().directLeaf.key);
  openssl::Pkcs12Ptr p12(
      PKCS12_create("p", "ca", key.get(), nullptr, nullptr, 0, 0, 2048, 2048, 0));
  ASSERT_TRUE(p12);
  unsigned char* der = nullptr;
  // Given a null output pointer, i2d_PKCS12 allocates the DER buffer itself, so the buffer is
  // released with OPENSSL_free once it has been copied into the file.
  const int length = i2d_PKCS12(p12.get(), &der);
  ASSERT_GT(length, 0);
  kova_test::writeFile(keyOnly, std::string(reinterpret_cast<char*>(der), length));
  OPENSSL_free(der);
  LogCapture log;
  EXPECT_FALSE(CertificateValidation::validate(KeyStore(keyOnly, "p"), chain));
  EXPECT_TRUE(log.contains("Missing trust anchor.")) << log.text();
}

}  // namespace
}  // namespace orvex::cryptobox
