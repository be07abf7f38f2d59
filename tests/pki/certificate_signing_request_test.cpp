/*
 * Checks that CertificateSigningRequest builds a PEM request that the OpenSSL tools accept, each
 * with its own fresh key pair. pemText hands outside parsers the PEM without the trailing NUL that
 * getEncoded keeps. The tests compare the subject, signature algorithm and RSA key size with the
 * command's text output. They also match the embedded public key against getPublicKey and check a
 * signature made with getPrivateKey.
 */
#include "pki/certificate_signing_request.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "pki/sign_util.h"
#include "support/python.h"
#include "support/temp_dir.h"

namespace orvex::cryptobox {
namespace {

using kova_test::runCommand;
using kova_test::TempDir;
using kova_test::writeFile;

constexpr const char* FOOTER = "-----END CERTIFICATE REQUEST-----\n";

// getEncoded ends in one NUL byte, which is cut off before the text goes to files or parsers.
std::string pemText(const CertificateSigningRequest& request) {
  const std::string& encoded = request.getEncoded();
  return encoded.substr(0, encoded.size() - 1);
}

// The OpenSSL command line checks the request's signature and reads the
// subject; the request is what the key server turns into a certificate.
TEST(CertificateSigningRequest, VerifiesWithOpensslAndNamesTheUidWithoutHash) {
  // A leading '#' is dropped both from the UID and from the subject name.
  const CertificateSigningRequest request("#alice");
  EXPECT_EQ(request.getUID(), "alice");
  TempDir dir;
  writeFile(dir.file("request.pem"), pemText(request));
  std::string output;
  ASSERT_EQ(
      runCommand("openssl req -verify -noout -subject -in " + dir.file("request.pem"), &output), 0)
      << output;
  EXPECT_NE(output.find("verify OK"), std::string::npos) << output;
  EXPECT_NE(output.find("subject=CN = alice"), std::string::npos) << output;
  EXPECT_EQ(output.find('#'), std::string::npos) << output;

  ASSERT_EQ(runCommand("openssl req -noout -text -in " + dir.file("request.pem"), &output), 0);
  // The expected key parameters come from the text dump: SHA-1 with RSA, a 2048-bit modulus and
  // exponent 65537.
  EXPECT_NE(output.find("sha1WithRSAEncryption"), std::string::npos) << output;
  EXPECT_NE(output.find("Public-Key: (2048 bit)"), std::string::npos) << output;
  EXPECT_NE(output.find("Exponent: 65537"), std::string::npos) << output;
}

TEST(CertificateSigningRequest, EncodingEndsWithFooterAndNul) {
  const CertificateSigningRequest request("alice");
  const std::string& encoded = request.getEncoded();
  ASSERT_FALSE(encoded.empty());
  EXPECT_EQ(encoded.back(), '\0');
  // The NUL is the only one and comes last, so the PEM text before it holds none.
  EXPECT_EQ(encoded.find('\0'), encoded.size() - 1);
  EXPECT_TRUE(pemText(request).ends_with(FOOTER));
  EXPECT_TRUE(encoded.starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));
}

TEST(CertificateSigningRequest, KeysBelongToTheRequestAndEachOther) {
  const CertificateSigningRequest first("alice");
  const CertificateSigningRequest second("alice");
  // Two requests for the same name must not share keys.
  EXPECT_NE(first.getPublicKey(), second.getPublicKey());
  EXPECT_NE(first.getPrivateKey(), second.getPrivateKey());

  // The request carries getPublicKey() and its signature verifies with it.
  const std::string pem = pemText(first);
  openssl::BioPtr bio = openssl::memoryBio(pem);
  openssl::X509ReqPtr parsed(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(X509_REQ_get_version(parsed.get()), 1);
  EVP_PKEY* inRequest = X509_REQ_get0_pubkey(parsed.get());
  // The key parsed from the request, re-encoded as SubjectPublicKeyInfo, must equal getPublicKey
  // byte for byte.
  EXPECT_EQ(openssl::toSubjectPublicKeyInfo(inRequest), first.getPublicKey());
  openssl::EvpPkey publicKey = openssl::fromSubjectPublicKeyInfo(first.getPublicKey());
  EXPECT_EQ(X509_REQ_verify(parsed.get(), publicKey.get()), 1);

  // The private key signs for the public key.
  const std::string signature = SignUtil::signData("m", first.getPrivateKey());
  EXPECT_TRUE(SignUtil::verifySignature("m", signature, first.getPublicKey()));
  // A signature from one request's private key must not verify under another request's public key.
  EXPECT_FALSE(SignUtil::verifySignature("m", signature, second.getPublicKey()));
}

}  // namespace
}  // namespace orvex::cryptobox
