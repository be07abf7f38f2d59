/*
 * Tests how Credentials finds and loads key material. Settings in a PropertyStore choose the key
 * store path and the key file path. Missing key files yield a freshly generated pair, and
 * constructing Credentials signs the crypto public key with the leaf's private key. settings wraps
 * a map in a PropertyStore, and key files are written with util::storeKeys into a temporary
 * directory, so loading and password checks run against real files.
 */
#include "pki/credentials.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pki/crypto_util.h"
#include "pki/sign_util.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace orvex::cryptobox {
namespace {

using kova_test::TestPki;

PropertyStore settings(std::map<std::string, Property> entries) {
  return PropertyStore(std::move(entries));
}

TEST(CredentialsPaths, KeyStoreFollowsTheEnabledMode) {
  // With certificate exchange on, the lookup flag is not even read.
  EXPECT_EQ(Credentials::getKeyStorePath(
                "~a", settings({{"certificate_exchange_enabled", "true"},
                                {"certificate_exchange_keystore", "/x/ce.p12"}})),
            "/x/ce.p12");
  // A trailing slash on the directory is not doubled; the store file is the UID followed by .jks.
  for (const std::string directory : {"/var/stores", "/var/stores/"}) {
    EXPECT_EQ(
        Credentials::getKeyStorePath("~a", settings({{"certificate_exchange_enabled", "false"},
                                                     {"public_key_lookup_enabled", "true"},
                                                     {"kdi_key_stores_path", directory}})),
        "/var/stores/~a.jks");
  }
  // With both modes off there is no path to return, so a BadConfigurationException is thrown with
  // exactly this text.
  try {
    Credentials::getKeyStorePath("~a", settings({{"certificate_exchange_enabled", "false"},
                                                 {"public_key_lookup_enabled", "false"}}));
    FAIL() << "no exception";
  } catch (const BadConfigurationException& e) {
    EXPECT_STREQ(e.what(), "Neither certificate exchange nor public key lookup is enabled.");
  }
  // The key path joins the directory the same way, with the name followed by .key.
  for (const std::string directory : {"/var/keys", "/var/keys/"}) {
    EXPECT_EQ(Credentials::getKeyPath("alice", settings({{"key_path", directory}})),
              "/var/keys/alice.key");
  }
}

TEST(CredentialsKeys, MissingKeyFilesGiveAFreshPairAndNoCredentials) {
  kova_test::TempDir dir;
  const PropertyStore store = settings({{"key_path", dir.path()}});
  // No key files exist yet, so the credentials check returns false instead of throwing.
  EXPECT_FALSE(Credentials::testCredentials("~a", "pw", store));
  const KeyPair first = Credentials::loadKeys("~a", "pw", store);
  const KeyPair second = Credentials::loadKeys("~a", "pw", store);
  EXPECT_FALSE(first.getPublicKey().empty());
  // Each load without files generates a new pair and does not store it; otherwise the second load
  // would have read back the first pair.
  EXPECT_NE(first.getPublicKey(), second.getPublicKey());

  util::storeKeys(first, Credentials::getKeyPath("~a", store), "pw");
  EXPECT_TRUE(Credentials::testCredentials("~a", "pw", store));
  EXPECT_EQ(Credentials::loadKeys("~a", "pw", store).getPrivateKey(), first.getPrivateKey());
  // Once the files exist, a wrong password throws rather than returning false.
  EXPECT_THROW(Credentials::testCredentials("~a", "wrong", store), Exception);
  EXPECT_THROW(Credentials::loadKeys("~a", "wrong", store), Exception);
}

TEST(CredentialsConstruction, EachConstructionSignsTheCryptoKeyAfresh) {
  const auto& leaf = TestPki::shared().directLeaf;
  const KeyPair keys("crypto public key", "crypto private key");
  const std::vector<Certificate> chain = {Certificate(leaf.der),
                                          Certificate(TestPki::shared().root.der)};
  const Credentials first("~a", keys, leaf.key, chain, KeyStore("trust.p12", "pw"));
  const Credentials second("~a", keys, leaf.key, chain, KeyStore("trust.p12", "pw"));
  // Two constructions from the same inputs give different signatures, so construction signs anew
  // and the signature is not deterministic; both still verify under the leaf certificate's key.
  EXPECT_NE(first.cryptoPublicKeySignature(), second.cryptoPublicKeySignature());
  for (const Credentials* credentials : {&first, &second}) {
    EXPECT_TRUE(SignUtil::verifySignature("crypto public key",
                                          credentials->cryptoPublicKeySignature(),
                                          Certificate(leaf.der).getPublicKey()));
    // The chain is kept in the order given, with the leaf first.
    EXPECT_EQ(credentials->certificateChain()[0].getEncoded(), leaf.der);
  }
  // An undecodable signing key makes construction throw, even with an empty KeyStore.
  EXPECT_THROW(Credentials("~a", keys, "not a key", chain, KeyStore()),
               SignUtil::SigningFailedException);
}

}  // namespace
}  // namespace orvex::cryptobox
