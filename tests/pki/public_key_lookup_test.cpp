/*
 * Tests the public key lookup client: extracting DER from PEM text, parsing JSON answers from a
 * local TLS test server into a PublicKeyLookupResponse, refusing URLs without a usable port, and
 * validating a response against a trust store. LookupResponseParsing creates its TLS certificates
 * once per suite and writes a trust store holding their authority before each test; postTo starts
 * a server for one 200 answer and posts a uid request to it. LookupResponseValidation builds
 * responses directly from the shared test PKI, without any network. Each of its cases checks that
 * the boolean validate and the throwing check agree.
 */
#include "pki/public_key_lookup.h"

#include <gtest/gtest.h>

#include <functional>

#include "orvex/text.h"
#include "pki/cipher_exception.h"
#include "pki/sign_util.h"
#include "pki/tls_test_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/errors.h"

namespace orvex::cryptobox {
namespace {

using kova_test::CertSpec;
using kova_test::KeyKind;
using kova_test::okResponse;
using kova_test::TestCert;
using kova_test::TestPki;
using kova_test::TlsTestCertificates;
using kova_test::TlsTestServer;

using kova_test::errorOf;
TEST(FromPemToDer, ReadsTheCertificateBetweenHeaderAndFooter) {
  const TestCert& certificate = TestPki::shared().directLeaf;
  EXPECT_EQ(fromPEMtoDER(certificate.pem()), certificate.der);
  // Text before the header and after the footer is ignored.
  EXPECT_EQ(fromPEMtoDER("junk before\n" + certificate.pem() + "junk after"), certificate.der);
  EXPECT_EQ(errorOf([] { fromPEMtoDER("MIIB"); }), "PEM header not found");
  // The first 80 characters keep the header but cut off the footer, so the two missing-marker
  // cases give different messages.
  EXPECT_EQ(errorOf([&] { fromPEMtoDER(certificate.pem().substr(0, 80)); }),
            "PEM footer not found");
  EXPECT_THROW(fromPEMtoDER(""), CipherException);
}

// Responses served over TLS by a certificate of a test authority that the
// client's trust store holds.
class LookupResponseParsing : public ::testing::Test {
 protected:
  // The certificates are created once for the suite and deleted in TearDownTestSuite, which also
  // resets the pointer.
  static void SetUpTestSuite() { certificates_ = new TlsTestCertificates(); }
  static void TearDownTestSuite() {
    delete certificates_;
    certificates_ = nullptr;
  }

  void SetUp() override {
    // Each test gets a fresh trust store holding the test authority, so the server's certificate
    // can be validated.
    kova_test::writeTrustStore(dir_.file("trust.p12"), "pw", certificates_->ca);
  }

  PublicKeyLookup lookupFor(const std::string& url) const {
    return PublicKeyLookup(url, "key", KeyStore(dir_.file("trust.p12"), "pw"),
                           std::chrono::seconds(10));
  }

  // post() against a server answering `body` with status 200.
  PublicKeyLookupResponse postTo(const std::string& body, const std::string& url_suffix = "") {
    // The server lives only for this call and answers a single request with status 200 and the
    // given body.
    TlsTestServer server(certificates_->server.pem(), certificates_->server.keyPem(),
                         {{okResponse(body)}});
    // url_suffix adds a path after the port to show that a path there is tolerated.
    return lookupFor("https://127.0.0.1:" + std::to_string(server.port()) + url_suffix)
        .post(PublicKeyLookup::GET_UID_INFO_PATH, Values::init("uid", "~x"));
  }

  static std::string answer(const std::map<std::string, std::string>& fields) {
    Values values;
    for (const auto& [key, value] : fields) values[key] = value;
    // All values are strings, so a field of another JSON type needs a raw body.
    return util::json::encode(values);
  }

  static TlsTestCertificates* certificates_;
  kova_test::TempDir dir_;
};

TlsTestCertificates* LookupResponseParsing::certificates_ = nullptr;

TEST_F(LookupResponseParsing, FieldsAreDecodedAndTheServerCertificateComesFirst) {
  const std::string crt = certificates_->server.pem();
  const std::string kdc = certificates_->ca.pem();
  const PublicKeyLookupResponse response =
      postTo(answer({{"crt", crt},
                     {"eck", util::base64::encode("key bytes")},
                     {"ecks", util::base64::encode("signature bytes")},
                     {"kdc", kdc}}),
             "/a/path/after/the/port");
  // eck and ecks arrive in Base64 and are returned decoded as raw bytes; crt arrives as PEM and
  // comes back as DER.
  EXPECT_EQ(response.getKey(), "key bytes");
  EXPECT_EQ(response.getKeySignature(), "signature bytes");
  EXPECT_EQ(response.getCertificate().getEncoded(), certificates_->server.der);
  ASSERT_EQ(response.getCertificateChain().size(), 2u);
  // The chain holds the kdc certificate first and the crt certificate second.
  EXPECT_EQ(response.getCertificateChain()[0].getEncoded(), certificates_->ca.der);
  EXPECT_EQ(response.getCertificateChain()[1].getEncoded(), certificates_->server.der);
}

TEST_F(LookupResponseParsing, ErrorsAndMissingFieldsAreReportedInOrder) {
  const std::string crt = certificates_->server.pem();
  const std::string eck = util::base64::encode("k");
  struct Case {
    std::string body;
    std::string error;
  };
  // Fields are checked in the order crt, eck, ecks, kdc, and an "error" field is reported word for
  // word ahead of all of them. A crt without PEM fails on decoding before the missing ecks and kdc
  // are noticed. A number in crt counts as a missing certificate.
  const std::vector<Case> cases = {
      {answer({{"error", "Some server text."}, {"eck", eck}}), "Some server text."},
      {answer({}), "Could not find user CRT in response."},
      {answer({{"crt", crt}}), "Could not find EC key in response."},
      {answer({{"crt", crt}, {"eck", eck}}), "Could not find EC key signature in response."},
      {answer({{"crt", crt}, {"eck", eck}, {"ecks", eck}}),
       "Could not find key distribution server key in response."},
      {answer({{"crt", "no pem here"}, {"eck", eck}}), "PEM header not found"},
      {"{\"crt\": 5}", "Could not find user CRT in response."},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf([&] { postTo(c.body); }), c.error) << c.body;
  // A body that is not JSON gives a message starting with "Could not parse JSON: ", followed by
  // the parser's own detail.
  EXPECT_EQ(errorOf([&] { postTo("<html>"); }).rfind("Could not parse JSON: ", 0), 0u);
}

TEST_F(LookupResponseParsing, UrlsWithoutAUsablePortAreRefused) {
  // No port, a port that is not a number, and a port above 65535 are all refused with the same
  // message prefix.
  for (const std::string url :
       {"https://127.0.0.1", "https://127.0.0.1:http", "https://127.0.0.1:99999"}) {
    EXPECT_EQ(errorOf([&] {
                lookupFor(url).post(PublicKeyLookup::GET_UID_INFO_PATH, Values());
              }).rfind("Badly formatted URL to KDI server. (", 0),
              0u)
        << url;
  }
  // No ":" at all: no host and no port, so the exchange itself fails, and
  // says so.
  kova_test::LogCapture log;
  // With no ":" the URL is not refused as badly formatted; the connection attempt fails instead,
  // as a KeyServerUnreachableException that names the URL.
  EXPECT_EQ(errorOf<orvex::KeyServerUnreachableException>([&] {
              lookupFor("localhost").post(PublicKeyLookup::GET_UID_INFO_PATH, Values());
            }).rfind("The key server at localhost cannot be reached: ", 0),
            0u);
  // Without a scheme the URL still names host and port.
  TlsTestServer server(certificates_->server.pem(), certificates_->server.keyPem(),
                       {{okResponse("{}")}});
  // Host and port without a scheme reach the server, so the only failure is the empty answer
  // lacking crt.
  EXPECT_EQ(errorOf([&] {
              lookupFor("127.0.0.1:" + std::to_string(server.port()))
                  .post(PublicKeyLookup::GET_UID_INFO_PATH, Values());
            }),
            "Could not find user CRT in response.");
}

// Responses about "~alice" built from a test PKI whose root the trust store
// holds.
class LookupResponseValidation : public ::testing::Test {
 protected:
  // The trust store holds only the shared root, so certificates from strangerRoot cannot be
  // validated.
  void SetUp() override { kova_test::writeTrustStore(dir_.file("trust.p12"), "pw", pki().root); }

  static const TestPki& pki() { return TestPki::shared(); }

  static TestCert certificateFor(const std::string& name, const TestCert& issuer) {
    CertSpec spec;
    spec.commonName = name;
    // Issues a certificate with the given common name, signed by issuer.
    return kova_test::issueCert(issuer, spec);
  }

  // A response whose key is signed with `signer`'s key.
  static PublicKeyLookupResponse response(const TestCert& certificate, const TestCert& signer,
                                          const TestCert& server) {
    const std::string key = "elliptic-curve key bytes";
    // The key bytes are signed with signer's key, which may belong to a certificate other than the
    // one in the response.
    return PublicKeyLookupResponse(key, SignUtil::signData(key, signer.key),
                                   Certificate(certificate.der), Certificate(server.der));
  }

  // A new KeyStore for each call, so no case sees state left by another.
  KeyStore trustStore() const { return KeyStore(dir_.file("trust.p12"), "pw"); }

  kova_test::TempDir dir_;
};

TEST_F(LookupResponseValidation, CertificateChainCommonNameAndKeySignatureMustAllHold) {
  const TestCert alice = certificateFor("alice", pki().root);
  const TestCert bob = certificateFor("bob", pki().root);
  const TestCert alice_via_intermediate = certificateFor("alice", pki().intermediate);
  const TestCert alice_by_stranger = certificateFor("alice", pki().strangerRoot);
  struct Case {
    std::string name;
    PublicKeyLookupResponse response;
    std::string uid;
    std::string error;  // empty: valid
  };
  // A leading "#" on the uid still matches the common name alice, and a certificate issued by the
  // intermediate is accepted when the response's server certificate is that intermediate.
  const std::vector<Case> cases = {
      {"valid", response(alice, alice, pki().root), "alice", ""},
      {"tag prefix", response(alice, alice, pki().root), "#alice", ""},
      {"through the server's certificate",
       response(alice_via_intermediate, alice_via_intermediate, pki().intermediate), "alice", ""},
      {"other UID", response(bob, bob, pki().root), "alice",
       "Certificate in response is not issued to alice."},
      {"other authority", response(alice_by_stranger, alice_by_stranger, pki().strangerRoot),
       "alice", "Certificate in response could not be validated."},
      {"key signed by someone else", response(alice, bob, pki().root), "alice",
       "EC key signature in response could not be verified."},
      {"certificate without RSA key", response(pki().ecLeaf, alice, pki().root), "ec",
       "EC key signature in response could not be verified."},
  };
  kova_test::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // errorOf gives "<no exception>" when check returns normally, so valid cases expect that text.
    EXPECT_EQ(c.response.validate(c.uid, trustStore()), c.error.empty());
    EXPECT_EQ(errorOf([&] { c.response.check(c.uid, trustStore()); }),
              c.error.empty() ? "<no exception>" : c.error);
  }
}

TEST_F(LookupResponseValidation, MissingTrustStoreIsAnErrorNotAVerdict) {
  const TestCert alice = certificateFor("alice", pki().root);
  // A missing trust store file throws IOException instead of making validate return false.
  EXPECT_THROW(
      response(alice, alice, pki().root).validate("alice", KeyStore(dir_.file("absent.p12"), "pw")),
      IOException);
}

}  // namespace
}  // namespace orvex::cryptobox
