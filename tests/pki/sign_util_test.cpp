/*
 * Tests SignUtil's RSA-PSS signatures (SHA-1, MGF1 with SHA-1, 20-byte salt) against Wycheproof
 * vectors, against tampered input and keys that do not decode, and against two independent
 * implementations: the OpenSSL command line and Crypto++. Two fixed test RSA keys are each built
 * once, on first use, and supply PKCS#8 private, SubjectPublicKeyInfo public and bare PKCS#1
 * public DER. Both entry forms are exercised: raw DER strings and the pre-decoded
 * SignUtil::PublicKey and SignUtil::PrivateKey. A bad signature only yields false, while a key
 * that does not decode throws the operation's own exception.
 */
#include "pki/sign_util.h"

#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>
#include <gtest/gtest.h>

#include "pki/der_codec.h"
#include "support/python.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/vectors.h"

namespace orvex::cryptobox {
namespace {

using kova_test::fromHex;
using kova_test::readFile;
using kova_test::runCommand;
using kova_test::TempDir;
using kova_test::writeFile;

using CryptoScheme = CryptoPP::RSASS<CryptoPP::PSS, CryptoPP::SHA1>;

// Three DER encodings of one key pair; the PKCS#1 form exists only so verifySignature can be shown
// to reject it.
struct RsaKeys {
  std::string privateKey;  // PKCS#8 DER
  std::string publicKey;   // SubjectPublicKeyInfo DER
  std::string publicKeyPkcs1;
};

// Throws std::runtime_error if test key number index does not decode, then derives both public
// encodings from that same EVP_PKEY, so all three fields belong to one pair.
RsaKeys makeKeys(int index) {
  RsaKeys keys;
  keys.privateKey = kova_test::testRsaKey(index);
  openssl::EvpPkey key = DER_to_EVP_PKEY(keys.privateKey);
  if (!key) throw std::runtime_error("test key");
  keys.publicKey = openssl::toSubjectPublicKeyInfo(key.get());
  // Two-pass i2d: with a null output pointer the call only returns the encoded length, the string
  // is sized to it, and the second call writes through cursor into that storage.
  const int length = i2d_PublicKey(key.get(), nullptr);
  keys.publicKeyPkcs1.resize(static_cast<std::size_t>(length));
  unsigned char* cursor = reinterpret_cast<unsigned char*>(keys.publicKeyPkcs1.data());
  i2d_PublicKey(key.get(), &cursor);
  return keys;
}

// The function-local static builds the key once, on first use, and shares it across all tests;
// alice and bob are two distinct keys, so a signature from one must fail under the other.
const RsaKeys& alice() {
  static const RsaKeys keys = makeKeys(0);
  return keys;
}
const RsaKeys& bob() {
  static const RsaKeys keys = makeKeys(1);
  return keys;
}

// Makes `openssl dgst -sha1` use the same scheme as CryptoScheme: PSS padding, a 20-byte salt and
// MGF1 with SHA-1.
constexpr const char* PSS_OPTIONS =
    " -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:20 -sigopt rsa_mgf1_md:sha1";

TEST(SignUtilVectors, VerifiesExactlyTheValidSignatures) {
  const Json::Value root = kova_test::loadVectors("wycheproof/rsa_pss_2048_sha1_mgf1_20_test.json");
  int checked = 0;
  for (const auto& group : root["testGroups"]) {
    // ASSERT ends the test if a group uses other parameters, since verifySignature takes none and
    // its verdicts on such a group would mean nothing.
    ASSERT_EQ(group["sha"].asString(), "SHA-1");
    ASSERT_EQ(group["mgfSha"].asString(), "SHA-1");
    ASSERT_EQ(group["sLen"].asInt(), 20);
    // Decoded once per group, so each vector checks that the DER overload and the pre-decoded
    // overload give the same verdict.
    const SignUtil::PublicKey decoded(fromHex(group["publicKeyDer"].asString()));
    for (const auto& test : group["tests"]) {
      const std::string id = "tcId " + test["tcId"].asString() + " " + test["comment"].asString();
      const std::string message = fromHex(test["msg"].asString());
      const std::string signature = fromHex(test["sig"].asString());
      const bool valid = test["result"].asString() == "valid";
      EXPECT_EQ(
          SignUtil::verifySignature(message, signature, fromHex(group["publicKeyDer"].asString())),
          valid)
          << id;
      EXPECT_EQ(SignUtil::verifySignature(message, signature, decoded), valid) << id;
      ++checked;
    }
  }
  // Guards against a vector file without tests passing vacuously.
  EXPECT_GT(checked, 0);
}

TEST(SignUtil, SignaturesAreSaltedAndBoundToMessageAndKey) {
  const std::string message = "the elliptic-curve public key";
  const std::string first = SignUtil::signData(message, alice().privateKey);
  const std::string second = SignUtil::signData(message, SignUtil::PrivateKey(alice().privateKey));
  // A PSS signature is as long as the modulus: 256 bytes means a 2048-bit key.
  EXPECT_EQ(first.size(), 256u);
  // Same key and message yet different bytes, because each PSS signature draws a fresh random
  // salt.
  EXPECT_NE(first, second);
  EXPECT_TRUE(SignUtil::verifySignature(message, first, alice().publicKey));
  EXPECT_TRUE(SignUtil::verifySignature(message, second, alice().publicKey));

  EXPECT_FALSE(SignUtil::verifySignature(message, first, bob().publicKey));
  EXPECT_FALSE(SignUtil::verifySignature(message + ".", first, alice().publicKey));
  std::string damaged = first;
  // Flips bit 4 of byte 100; any change must fail verification rather than throw.
  damaged[100] = static_cast<char>(damaged[100] ^ 0x10);
  EXPECT_FALSE(SignUtil::verifySignature(message, damaged, alice().publicKey));
  // A 255-byte signature is refused by returning false, just as an empty one is on the next check.
  EXPECT_FALSE(SignUtil::verifySignature(message, first.substr(1), alice().publicKey));
  EXPECT_FALSE(SignUtil::verifySignature(message, "", alice().publicKey));

  // The empty message and the binary one below with embedded NULs (the length-3 constructor keeps
  // them) must round-trip like any other.
  const std::string empty = SignUtil::signData("", alice().privateKey);
  EXPECT_TRUE(SignUtil::verifySignature("", empty, alice().publicKey));
  const std::string binary("\0\xff\0", 3);
  EXPECT_TRUE(SignUtil::verifySignature(binary, SignUtil::signData(binary, alice().privateKey),
                                        alice().publicKey));
}

TEST(SignUtil, KeysThatDoNotDecodeThrowTheirException) {
  using Signing = SignUtil::SigningFailedException;
  using Verification = SignUtil::VerificationFailedException;
  const std::string signature = SignUtil::signData("m", alice().privateKey);
  EXPECT_THROW(SignUtil::signData("m", "garbage"), Signing);
  // A SubjectPublicKeyInfo given as the private key throws, as does valid DER followed by one
  // stray byte below.
  EXPECT_THROW(SignUtil::signData("m", alice().publicKey), Signing);
  EXPECT_THROW(SignUtil::signData("m", alice().privateKey + "x"), Signing);
  EXPECT_THROW(SignUtil::verifySignature("m", signature, "garbage"), Verification);
  // Only SubjectPublicKeyInfo is accepted for verification; the bare PKCS#1 RSAPublicKey and a
  // private key both throw.
  EXPECT_THROW(SignUtil::verifySignature("m", signature, alice().publicKeyPkcs1), Verification);
  EXPECT_THROW(SignUtil::verifySignature("m", signature, alice().privateKey), Verification);

  // Elliptic-curve keys are no signing keys here.
  openssl::EvpPkey ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  std::string ecPrivate;
  // An EC P-256 key encodes and decodes fine, so the throws below come from the key type, not the
  // encoding.
  ASSERT_TRUE(EVP_PKEY_to_DER(ec.get(), ecPrivate));
  EXPECT_THROW(SignUtil::signData("m", ecPrivate), Signing);
  EXPECT_THROW(SignUtil::verifySignature("m", signature, openssl::toSubjectPublicKeyInfo(ec.get())),
               Verification);
  // The exception text must carry OpenSSL's error-queue text, recognised by its "error:" prefix.
  try {
    SignUtil::signData("m", "garbage");
  } catch (const Signing& e) {
    EXPECT_NE(std::string(e.what()).find("error:"), std::string::npos) << e.what();
  }
}

// The OpenSSL command line is the independent peer for the scheme.
TEST(SignUtil, InteroperatesWithTheOpensslCommandLine) {
  TempDir dir;
  const std::string message = "signed by the library";
  writeFile(dir.file("message"), message);
  writeFile(dir.file("public.der"), alice().publicKey);
  writeFile(dir.file("private.der"), alice().privateKey);
  writeFile(dir.file("ours.sig"), SignUtil::signData(message, alice().privateKey));
  std::string output;
  // Converts both DER keys to PEM with `openssl pkey`; ASSERT stops here if the tool is absent or
  // fails, with its output in the message.
  ASSERT_EQ(runCommand("openssl pkey -pubin -inform DER -in " + dir.file("public.der") + " -out " +
                           dir.file("public.pem") + " && openssl pkey -inform DER -in " +
                           dir.file("private.der") + " -out " + dir.file("private.pem"),
                       &output),
            0)
      << output;

  // Success needs both exit status 0 and "Verified OK" in the output.
  EXPECT_EQ(runCommand("openssl dgst -sha1 -verify " + dir.file("public.pem") + PSS_OPTIONS +
                           " -signature " + dir.file("ours.sig") + " " + dir.file("message"),
                       &output),
            0)
      << output;
  EXPECT_NE(output.find("Verified OK"), std::string::npos) << output;

  // The reverse direction: OpenSSL signs with the same options and SignUtil must accept the result
  // under alice's key alone.
  ASSERT_EQ(runCommand("openssl dgst -sha1 -sign " + dir.file("private.pem") + PSS_OPTIONS +
                           " -out " + dir.file("theirs.sig") + " " + dir.file("message"),
                       &output),
            0)
      << output;
  const std::string theirs = readFile(dir.file("theirs.sig"));
  EXPECT_TRUE(SignUtil::verifySignature(message, theirs, alice().publicKey));
  EXPECT_FALSE(SignUtil::verifySignature(message, theirs, bob().publicKey));
}

// Crypto++'s RSASS<PSS, SHA1> is the scheme as the rest of the system has
// always spoken it; keys decode on both sides in the same formats.
TEST(SignUtil, InteroperatesWithCryptoPlusPlus) {
  CryptoPP::AutoSeededRandomPool rng;
  CryptoPP::RSA::PrivateKey privateKey;
  // Crypto++ BER-decodes the very same PKCS#8 and SubjectPublicKeyInfo bytes, so both sides agree
  // on key formats as well as on the scheme.
  CryptoPP::StringSource privateSource(alice().privateKey, true);
  privateKey.BERDecode(privateSource);
  CryptoPP::RSA::PublicKey publicKey;
  CryptoPP::StringSource publicSource(alice().publicKey, true);
  publicKey.BERDecode(publicSource);

  const std::string message = "payload";
  std::string theirs;
  CryptoScheme::Signer signer(privateKey);
  // SignerFilter signs the whole message from the source and writes the signature into theirs.
  CryptoPP::StringSource(message, true,
                         new CryptoPP::SignerFilter(rng, signer, new CryptoPP::StringSink(theirs)));
  EXPECT_TRUE(SignUtil::verifySignature(message, theirs, alice().publicKey));

  const std::string ours = SignUtil::signData(message, alice().privateKey);
  CryptoScheme::Verifier verifier(publicKey);
  EXPECT_TRUE(verifier.VerifyMessage(
      reinterpret_cast<const CryptoPP::byte*>(message.data()), message.size(),
      reinterpret_cast<const CryptoPP::byte*>(ours.data()), ours.size()));
}

}  // namespace
}  // namespace orvex::cryptobox
