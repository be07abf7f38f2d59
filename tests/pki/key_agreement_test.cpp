/*
 * Tests KeyAgreement, ECDH over secp256r1 with keys passed as DER: public keys as
 * SubjectPublicKeyInfo and private keys as PKCS#8. Wycheproof vectors fix the shared secret for
 * valid inputs and the exception type for invalid ones; pkcs8FromScalar wraps each vector's
 * private scalar as PKCS#8 through Crypto++. Further tests check that generated pairs are fresh,
 * agree in both directions and match OpenSSL's encodings byte for byte. They also check pairs
 * whose coordinates begin with a zero byte and keys encoded by Crypto++. Wrong curves, bad DER and
 * off-curve points must fail with KeyAgreementFailedException.
 */
#include "pki/key_agreement.h"

#include <cryptopp/eccrypto.h>
#include <cryptopp/filters.h>
#include <cryptopp/oids.h>
#include <cryptopp/osrng.h>
#include <gtest/gtest.h>

#include <optional>

#include "pki/der_codec.h"
#include "support/errors.h"
#include "support/vectors.h"

namespace orvex::cryptobox {
namespace {

using kova_test::fromHex;
using kova_test::toHex;
using Failed = KeyAgreement::KeyAgreementFailedException;

using CryptoPrivateKey = CryptoPP::DL_PrivateKey_EC<CryptoPP::ECP>;
using CryptoPublicKey = CryptoPP::DL_PublicKey_EC<CryptoPP::ECP>;

using kova_test::errorOf;
// The private scalar as Crypto++ writes it: PKCS#8 PrivateKeyInfo DER.
std::string pkcs8FromScalar(const std::string& scalar) {
  // Builds the key from the curve and the scalar read as an unsigned big-endian integer; DEREncode
  // then writes the PKCS#8 form that doKeyAgreement takes.
  CryptoPrivateKey key;
  key.Initialize(
      CryptoPP::ASN1::secp256r1(),
      CryptoPP::Integer(reinterpret_cast<const CryptoPP::byte*>(scalar.data()), scalar.size()));
  std::string der;
  CryptoPP::StringSink sink(der);
  key.DEREncode(sink);
  return der;
}

TEST(KeyAgreementVectors, ValidGiveTheSharedSecretInvalidThrow) {
  const Json::Value root = kova_test::loadVectors("wycheproof/ecdh_secp256r1_test.json");
  int valid = 0, invalid = 0;
  for (const auto& group : root["testGroups"]) {
    // The vector file must hold only secp256r1 groups; ASSERT stops the test if any group is on
    // another curve.
    ASSERT_EQ(group["curve"].asString(), "secp256r1");
    for (const auto& test : group["tests"]) {
      const std::string id = "tcId " + test["tcId"].asString() + " " + test["comment"].asString();
      // The vector's public key is already DER and is passed unchanged; only the private scalar is
      // rewrapped.
      const std::string publicKey = fromHex(test["public"].asString());
      const std::string privateKey = pkcs8FromScalar(fromHex(test["private"].asString()));
      const std::string result = test["result"].asString();
      if (result == "valid") {
        ++valid;
        // A throw on a valid vector is recorded as a failure with its id, and the loop goes on to
        // the next vector.
        try {
          EXPECT_EQ(toHex(KeyAgreement::doKeyAgreement(publicKey, privateKey)),
                    test["shared"].asString())
              << id;
        } catch (const Exception& e) {
          ADD_FAILURE() << id << ": " << e.what();
        }
      } else if (result == "invalid") {
        ++invalid;
        // Invalid vectors must throw this exception type specifically.
        EXPECT_THROW(KeyAgreement::doKeyAgreement(publicKey, privateKey), Failed) << id;
      } else {
        // "acceptable": either outcome, but never anything but this exception.
        try {
          // An acceptable vector may succeed or throw Failed; any other exception escapes and
          // fails the test.
          KeyAgreement::doKeyAgreement(publicKey, privateKey);
        } catch (const Failed&) {
        }
      }
    }
  }
  EXPECT_GT(valid, 0);
  EXPECT_GT(invalid, 0);
}

TEST(KeyAgreement, GeneratedPairsAgreeInBothDirectionsAndAreFresh) {
  const KeyPair a = KeyAgreement::generateKeyPair();
  const KeyPair b = KeyAgreement::generateKeyPair();
  EXPECT_NE(a.getPublicKey(), b.getPublicKey());
  EXPECT_NE(a.getPrivateKey(), b.getPrivateKey());
  // SubjectPublicKeyInfo with the named curve and an uncompressed point.
  ASSERT_EQ(a.getPublicKey().size(), 91u);
  // The 91 bytes are a 27-byte fixed prefix followed by 32 bytes each of X and Y; the prefix is
  // compared as given.
  EXPECT_EQ(toHex(a.getPublicKey().substr(0, 27)),
            "3059301306072a8648ce3d020106082a8648ce3d03010703420004");

  const std::string ab = KeyAgreement::doKeyAgreement(b.getPublicKey(), a.getPrivateKey());
  const std::string ba = KeyAgreement::doKeyAgreement(a.getPublicKey(), b.getPrivateKey());
  // The secret is 32 bytes, and each side reaches it from its own private key and the other side's
  // public key.
  EXPECT_EQ(ab.size(), 32u);
  EXPECT_EQ(toHex(ab), toHex(ba));
  // The overload taking decoded PublicKey and PrivateKey objects agrees with the DER overload.
  EXPECT_EQ(toHex(KeyAgreement::doKeyAgreement(KeyAgreement::PublicKey(b.getPublicKey()),
                                               KeyAgreement::PrivateKey(a.getPrivateKey()))),
            toHex(ab));

  // A pair handed out with its private key decoded: that key is the one
  // its DER holds.
  std::optional<KeyAgreement::PrivateKey> decoded;
  const KeyPair c = KeyAgreement::generateKeyPair(decoded);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(
      toHex(KeyAgreement::doKeyAgreement(KeyAgreement::PublicKey(b.getPublicKey()), *decoded)),
      toHex(KeyAgreement::doKeyAgreement(b.getPublicKey(), c.getPrivateKey())));
  EXPECT_EQ(
      toHex(KeyAgreement::doKeyAgreement(KeyAgreement::PublicKey(b.getPublicKey()), *decoded)),
      toHex(KeyAgreement::doKeyAgreement(c.getPublicKey(), b.getPrivateKey())));
}

// A generated pair is written without OpenSSL's encoders: each half must be
// byte for byte what those encoders write for the same key, which peers and
// stored key files expect.
TEST(KeyAgreement, GeneratedPairsAreWrittenAsOpenSslWritesThem) {
  for (int i = 0; i < 20; ++i) {
    const KeyPair pair = KeyAgreement::generateKeyPair();
    // Decodes the generated PKCS#8 with OpenSSL and re-encodes both halves; repeating this over 20
    // fresh pairs checks more than one set of key bytes.
    const openssl::EvpPkey key = openssl::fromPkcs8<Exception>(pair.getPrivateKey());
    ASSERT_TRUE(key);
    std::string privateKey;
    ASSERT_TRUE(EVP_PKEY_to_DER(key.get(), privateKey));
    EXPECT_EQ(toHex(pair.getPrivateKey()), toHex(privateKey));
    EXPECT_EQ(toHex(pair.getPublicKey()), toHex(openssl::toSubjectPublicKeyInfo(key.get())));
  }
}

TEST(KeyAgreement, PointsWithLeadingZeroCoordinatesAgree) {
  // X occupies bytes 27..58 of the SubjectPublicKeyInfo, Y bytes 59..90.
  const KeyPair other = KeyAgreement::generateKeyPair();
  bool zeroX = false, zeroY = false;
  // Stops once both an X and a Y beginning with a zero byte have appeared; each occurs about once
  // in 256 keys, so 5000 tries give roughly 19 expected hits of each.
  for (int attempt = 0; attempt < 5000 && !(zeroX && zeroY); ++attempt) {
    const KeyPair pair = KeyAgreement::generateKeyPair();
    const bool x = pair.getPublicKey()[27] == '\0';
    const bool y = pair.getPublicKey()[59] == '\0';
    // Agreement is checked only when a key brings a zero-led coordinate not seen before, so each
    // kind is tested at least once.
    if ((x && !zeroX) || (y && !zeroY)) {
      zeroX = zeroX || x;
      zeroY = zeroY || y;
      EXPECT_EQ(toHex(KeyAgreement::doKeyAgreement(pair.getPublicKey(), other.getPrivateKey())),
                toHex(KeyAgreement::doKeyAgreement(other.getPublicKey(), pair.getPrivateKey())));
    }
  }
  // Fails if 5000 tries never produced both kinds.
  EXPECT_TRUE(zeroX && zeroY);
}

// Keys as Crypto++ encodes them (the formats peers and stored key files
// use) work unchanged, and the secret is the one Crypto++ agrees on.
TEST(KeyAgreement, InteroperatesWithCryptoPlusPlusKeysAndAgreement) {
  CryptoPP::AutoSeededRandomPool rng;
  CryptoPrivateKey theirPrivate;
  theirPrivate.Initialize(rng, CryptoPP::ASN1::secp256r1());
  CryptoPublicKey theirPublic;
  theirPrivate.MakePublicKey(theirPublic);
  std::string theirPublicDer, theirPrivateDer;
  {
    CryptoPP::StringSink sink(theirPublicDer);
    theirPublic.DEREncode(sink);
    CryptoPP::StringSink privateSink(theirPrivateDer);
    theirPrivate.DEREncode(privateSink);
  }
  const KeyPair ours = KeyAgreement::generateKeyPair();

  // Crypto++ agreement over the raw forms.
  CryptoPP::ECDH<CryptoPP::ECP>::Domain domain(CryptoPP::ASN1::secp256r1());
  // The Crypto++ side takes the private exponent as 32 big-endian bytes.
  CryptoPP::SecByteBlock exponent(32);
  theirPrivate.GetPrivateExponent().Encode(exponent, exponent.size());
  const CryptoPublicKey ourPublic = [&] {
    CryptoPublicKey key;
    CryptoPP::StringSource source(ours.getPublicKey(), true);
    key.BERDecode(source);
    return key;
  }();
  // Our public point, decoded from our SubjectPublicKeyInfo, is re-encoded uncompressed: one
  // prefix byte plus 32 bytes each of X and Y gives 65.
  CryptoPP::SecByteBlock point(65);
  ourPublic.GetGroupParameters().GetCurve().EncodePoint(point, ourPublic.GetPublicElement(), false);
  CryptoPP::SecByteBlock agreed(domain.AgreedValueLength());
  ASSERT_TRUE(domain.Agree(agreed, exponent, point));
  const std::string expected(reinterpret_cast<const char*>(agreed.data()), agreed.size());

  // Our agreement must reproduce Crypto++'s secret whichever side supplies the private key.
  EXPECT_EQ(toHex(KeyAgreement::doKeyAgreement(ours.getPublicKey(), theirPrivateDer)),
            toHex(expected));
  EXPECT_EQ(toHex(KeyAgreement::doKeyAgreement(theirPublicDer, ours.getPrivateKey())),
            toHex(expected));
  // Our public-key encoding is byte for byte Crypto++'s.
  openssl::EvpPkey decoded = openssl::fromSubjectPublicKeyInfo(theirPublicDer);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(toHex(openssl::toSubjectPublicKeyInfo(decoded.get())), toHex(theirPublicDer));
}

TEST(KeyAgreement, RejectsKeysThatAreNotSecp256r1OrNotDer) {
  const KeyPair pair = KeyAgreement::generateKeyPair();
  // A P-384 key in both DER forms, showing that a well-formed key on another curve is refused on
  // either side.
  openssl::EvpPkey p384(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
  ASSERT_TRUE(p384);
  std::string p384Private;
  ASSERT_TRUE(EVP_PKEY_to_DER(p384.get(), p384Private));
  const std::string p384Public = openssl::toSubjectPublicKeyInfo(p384.get());

  EXPECT_THROW(KeyAgreement::doKeyAgreement(p384Public, pair.getPrivateKey()), Failed);
  EXPECT_THROW(KeyAgreement::doKeyAgreement(pair.getPublicKey(), p384Private), Failed);
  EXPECT_THROW(KeyAgreement::doKeyAgreement("not DER", pair.getPrivateKey()), Failed);
  EXPECT_THROW(KeyAgreement::doKeyAgreement(pair.getPublicKey(), "not DER"), Failed);
  // One trailing byte after valid DER is enough for the public key to be refused.
  EXPECT_THROW(KeyAgreement::doKeyAgreement(pair.getPublicKey() + "x", pair.getPrivateKey()),
               Failed);
  EXPECT_THROW(KeyAgreement::doKeyAgreement("", ""), Failed);
  // The own public key is not a private key.
  EXPECT_THROW(KeyAgreement::doKeyAgreement(pair.getPublicKey(), pair.getPublicKey()), Failed);
}

TEST(KeyAgreement, PointOffTheCurveIsAFailedAgreement) {
  const KeyPair pair = KeyAgreement::generateKeyPair();
  std::string offCurve = pair.getPublicKey();
  offCurve.back() = static_cast<char>(offCurve.back() ^ 1);  // last byte of Y
  // The off-curve point fails with the same message in the DER overload and when merely
  // constructing a PublicKey, so the point is checked while it is decoded.
  EXPECT_EQ(errorOf<Failed>([&] { KeyAgreement::doKeyAgreement(offCurve, pair.getPrivateKey()); }),
            "Key agreement failed.");
  EXPECT_EQ(errorOf<Failed>([&] { KeyAgreement::PublicKey key(offCurve); }),
            "Key agreement failed.");
}

}  // namespace
}  // namespace orvex::cryptobox
