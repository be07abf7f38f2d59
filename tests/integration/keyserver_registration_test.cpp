/*
 * Integration tests run against a live key server that the fixture provides. They cover
 * registration of users and '#' tags, key lookup, revocation, and how revocation passwords and
 * private keys are stored in the data directory. They also check that state survives a restart and
 * that client credentials survive a save/load round trip. Each test gets fresh identifiers from
 * newUid() and talks to the server through lookup(). Tests that call server_->stop() must call
 * startServer() before they query again, and they compare files through the same dataDir() paths.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "keyserver_fixture.h"
#include "orvex/text.h"
#include "pki/certificate_validation.h"
#include "pki/credentials.h"
#include "pki/der_codec.h"
#include "pki/public_key_lookup.h"
#include "pki/sign_util.h"
#include "support/errors.h"
#include "support/python.h"

namespace kova_test {
namespace {

using orvex::PropertyStore;
using orvex::cryptobox::Certificate;
using orvex::cryptobox::CertificateValidation;
using orvex::cryptobox::Credentials;
using orvex::cryptobox::PublicKeyLookup;
using orvex::cryptobox::PublicKeyLookupResponse;
using orvex::cryptobox::SignUtil;

// Reads the subject common name of a certificate by decoding its DER form into an OpenSSL X509.
// The buffer starts zeroed, so a certificate without a common name yields an empty string, and
// OpenSSL cuts longer names to fit the 256 bytes.
std::string commonName(const Certificate& certificate) {
  auto x509 = DER_to_X509(certificate.getEncoded());
  char name[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x509.get()), NID_commonName, name, sizeof name);
  return name;
}

using KeyServerRegistration = KeyServerTest;

TEST_F(KeyServerRegistration, TwoUsersRegisterAndLookEachOtherUp) {
  const std::string alice_uid = newUid();
  const std::string bob_uid = newUid();
  // The second argument is the revocation password, which revokeUID later demands.
  const Credentials alice = lookup().registerUID(alice_uid, "alice revocation");
  // The settings-based constructor reaches the same server.
  const Credentials bob =
      PublicKeyLookup(configuration(false)).registerUID(bob_uid, "bob revocation");

  for (const Credentials* identity : {&alice, &bob}) {
    // The chain holds exactly two certificates: the UID's own certificate at index 0 and its
    // issuer after it.
    ASSERT_EQ(identity->certificateChain().size(), 2u);
    EXPECT_EQ(commonName(identity->certificateChain()[0]), identity->uid());
    EXPECT_TRUE(CertificateValidation::validate(trustStore(), identity->certificateChain()));
    // The encryption public key must carry a signature made with the key certified at index 0,
    // which ties the encryption key to the certified identity.
    EXPECT_TRUE(SignUtil::verifySignature(identity->cryptoKeyPair().getPublicKey(),
                                          identity->cryptoPublicKeySignature(),
                                          identity->certificateChain()[0].getPublicKey()));
  }

  // A lookup reports the leaf separately through getCertificate(). getCertificateChain() starts
  // with the issuer, so its index 0 matches index 1 of the registered chain.
  const PublicKeyLookupResponse about_bob = lookup().fetch(bob_uid);
  EXPECT_EQ(about_bob.getKey(), bob.cryptoKeyPair().getPublicKey());
  EXPECT_EQ(about_bob.getCertificate().getEncoded(), bob.certificateChain()[0].getEncoded());
  ASSERT_EQ(about_bob.getCertificateChain().size(), 2u);
  EXPECT_EQ(about_bob.getCertificateChain()[0].getEncoded(),
            bob.certificateChain()[1].getEncoded());
  EXPECT_TRUE(about_bob.validate(bob_uid, trustStore()));
  // Validation binds the answer to a UID, so Bob's answer fails when it is checked as Alice's.
  EXPECT_FALSE(about_bob.validate(alice_uid, trustStore()));

  const PublicKeyLookupResponse about_alice = lookup().fetch(alice_uid);
  EXPECT_EQ(about_alice.getKey(), alice.cryptoKeyPair().getPublicKey());
  EXPECT_EQ(about_alice.getCertificate().getPublicKey(),
            alice.certificateChain()[0].getPublicKey());

  // A freshly generated UID was never registered, so the lookup must throw rather than return an
  // empty answer.
  EXPECT_THROW(lookup().fetch(newUid()), orvex::UnknownUserException);
}

TEST_F(KeyServerRegistration, TagUidIsCertifiedWithoutItsHash) {
  // Builds a tag by replacing the first character of a fresh UID with '#'.
  const std::string tag = "#" + newUid().substr(1);
  const Credentials group = lookup().registerUID(tag, "revocation");
  EXPECT_EQ(commonName(group.certificateChain()[0]), tag.substr(1));
  EXPECT_EQ(lookup().fetch(tag).getKey(), group.cryptoKeyPair().getPublicKey());
}

// Two users share one password, so equal stored hashes would mean no per-user salt. The Python
// check expects the format scheme$N$r$p$salt$digest and recomputes scrypt from it.
TEST_F(KeyServerRegistration, RevocationPasswordIsStoredOnlyAsASaltedSlowHash) {
  const std::string password = "my revocation password";
  const std::string first = newUid(), second = newUid();
  lookup().registerUID(first, password);
  lookup().registerUID(second, password);
  // Python recomputes scrypt from the stored parameters and salt.
  const std::string check = R"PY(
import base64, hashlib, sys
password, *hashes = sys.stdin.read().split("\n")
assert len(hashes) == 2 and hashes[0] != hashes[1], hashes
for text in hashes:
    assert password not in text
    scheme, n, r, p, salt, digest = text.split("$")
    assert scheme == "scrypt" and int(n) >= 16384, text
    salt, digest = base64.b64decode(salt), base64.b64decode(digest)
    assert len(salt) >= 16
    assert hashlib.scrypt(password.encode(), salt=salt, n=int(n), r=int(r), p=int(p),
                          maxmem=128 * 1024 * 1024, dklen=len(digest)) == digest
    assert hashlib.scrypt(b"wrong", salt=salt, n=int(n), r=int(r), p=int(p),
                          maxmem=128 * 1024 * 1024, dklen=len(digest)) != digest
print("ok")
)PY";
  // The script reads the password on the first line and one hash per following line. It asserts
  // exactly two hashes, so it passes only when storedRevocationHashes() yields just these two.
  std::string input = password;
  for (const std::string& hash : storedRevocationHashes()) input += "\n" + hash;
  EXPECT_EQ(runPython(check, input), "ok\n");
}

TEST_F(KeyServerRegistration, RestartKeepsAuthorityTrustStoreAndUsers) {
  const std::string uid = newUid();
  const Credentials identity = lookup().registerUID(uid, "revocation");
  // Takes byte snapshots before the restart: if the server regenerated its authority or trust
  // store, these comparisons would fail.
  const std::string authority = readFile(dataDir() + "/ca.pem");
  const std::string store = readFile(trustStorePath());

  // Zero is the server's exit status. A nonzero status means it did not shut down cleanly on the
  // signal.
  EXPECT_EQ(server_->stop(), 0);  // SIGTERM ends it cleanly
  startServer();

  EXPECT_EQ(readFile(dataDir() + "/ca.pem"), authority);
  EXPECT_EQ(readFile(trustStorePath()), store);
  // A user registered before the restart must still be found, so user data persists.
  EXPECT_EQ(lookup().fetch(uid).getKey(), identity.cryptoKeyPair().getPublicKey());
}

// Every client holds the trust store password; the private keys of the
// authority and of the TLS certificate must not open with it.
class KeyServerSecret : public KeyServerTest {
 protected:
  std::string secretFile() const { return dataDir() + "/server.secret"; }

  // Whether `key` (a file of the data directory) opens with `passin`
  // ("pass:..." or "file:...").
  bool opens(const std::string& key, const std::string& passin) const {
    // openssl exits nonzero when the passphrase cannot decrypt the key. Its output is captured
    // only to keep it off the console.
    std::string output;
    return runCommand("openssl pkey -noout -in " + dataDir() + "/" + key + " -passin " + passin,
                      &output) == 0;
  }

  void expectSealedWithTheServerSecret() const {
    // log.key joins the authority and TLS keys here, so all three must be sealed the same way.
    for (const char* key : {"ca.key", "tls.key", "log.key"}) {
      EXPECT_FALSE(opens(key, std::string("pass:") + TRUST_STORE_PASSWORD)) << key;
      EXPECT_TRUE(opens(key, "file:" + secretFile())) << key;
    }
  }
};

TEST_F(KeyServerSecret, PrivateKeysAreSealedWithASecretOnlyTheServerHas) {
  struct stat status {};
  ASSERT_EQ(::stat(secretFile().c_str(), &status), 0);
  // Masks st_mode down to its permission bits; 0600 leaves the secret readable and writable by its
  // owner only.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // A secret shorter than 32 bytes fails, whatever its content.
  EXPECT_GE(readFile(secretFile()).size(), 32u);
  expectSealedWithTheServerSecret();
  // The trust store still opens with its password.
  EXPECT_FALSE(trustStore().getCertificateChain("ca").empty());
}

TEST_F(KeyServerSecret, KeysSealedWithTheTrustStorePasswordAreSealedAgain) {
  const std::string uid = newUid();
  const Credentials identity = lookup().registerUID(uid, "revocation");
  const std::string authority = readFile(dataDir() + "/ca.pem");
  EXPECT_EQ(server_->stop(), 0);

  // A data directory as earlier versions left it: no server secret, the keys
  // sealed with the trust store password.
  for (const char* key : {"ca.key", "tls.key"}) {
    const std::string path = dataDir() + "/" + key;
    std::string output;
    // Re-encrypts each key as PKCS#8 with AES-256-CBC under the trust store password, reading it
    // with the current secret. The result goes to a .old file that then replaces the original, so
    // openssl never reads and writes the same file.
    ASSERT_EQ(runCommand("openssl pkcs8 -topk8 -v2 aes-256-cbc -in " + path + " -passin file:" +
                             secretFile() + " -passout pass:" + TRUST_STORE_PASSWORD + " -out " +
                             path + ".old && mv " + path + ".old " + path,
                         &output),
              0)
        << output;
  }
  ASSERT_EQ(std::remove(secretFile().c_str()), 0);
  // Earlier versions had no transparency log key either, nor recorded one
  // in a shared database.
  ASSERT_EQ(std::remove((dataDir() + "/log.key").c_str()), 0);
  // Only when the fixture runs on PostgreSQL: also drops metadata rows named log_... The backslash
  // makes the underscore literal in LIKE rather than a single-character wildcard.
  if (postgres_)
    postgres_->query(database_, "DELETE FROM keyserver_metadata WHERE name LIKE 'log\\_%'");
  // Confirms the setup really left the authority key opening with the trust store password before
  // the server sees it.
  ASSERT_TRUE(opens("ca.key", std::string("pass:") + TRUST_STORE_PASSWORD));

  startServer();
  EXPECT_EQ(readFile(dataDir() + "/ca.pem"), authority);
  EXPECT_EQ(lookup().fetch(uid).getKey(), identity.cryptoKeyPair().getPublicKey());
  EXPECT_NO_THROW(lookup().registerUID(newUid(), "revocation"));
  // After the restart, the authority is unchanged, old users resolve, new registrations work, and
  // every key, including the regenerated log.key, opens only with the new secret.
  expectSealedWithTheServerSecret();
}

TEST_F(KeyServerRegistration, CredentialsSaveAndLoadRoundTripInBothKeyStoreModes) {
  // Runs the same round trip under both key-store modes that configuration(bool) selects.
  for (const bool certificate_exchange : {true, false}) {
    SCOPED_TRACE(certificate_exchange ? "certificate exchange" : "public key lookup");
    const PropertyStore settings = configuration(certificate_exchange);
    const std::string uid = newUid();
    const std::string password = "user password";
    // Before anything is saved, testCredentials returns false instead of throwing.
    EXPECT_FALSE(Credentials::testCredentials(uid, password, settings));

    const Credentials registered = lookup().registerUID(uid, password);
    registered.save(password, settings);
    EXPECT_TRUE(std::filesystem::exists(Credentials::getKeyStorePath(uid, settings)));
    EXPECT_TRUE(Credentials::testCredentials(uid, password, settings));
    // A wrong password for an existing key store throws rather than returning false.
    EXPECT_THROW(Credentials::testCredentials(uid, "wrong password", settings), orvex::Exception);

    const Credentials loaded = Credentials::load(uid, password, settings);
    EXPECT_EQ(loaded.uid(), uid);
    EXPECT_EQ(loaded.cryptoKeyPair().getPublicKey(), registered.cryptoKeyPair().getPublicKey());
    EXPECT_EQ(loaded.cryptoKeyPair().getPrivateKey(), registered.cryptoKeyPair().getPrivateKey());
    EXPECT_EQ(loaded.privateSigningKey(), registered.privateSigningKey());
    ASSERT_FALSE(loaded.certificateChain().empty());
    EXPECT_EQ(loaded.certificateChain()[0].getEncoded(),
              registered.certificateChain()[0].getEncoded());
    // The trust store comes back from the saved key store too, so the chain validates without the
    // fixture's trustStore().
    EXPECT_TRUE(CertificateValidation::validate(loaded.trustStore(), loaded.certificateChain()));
    EXPECT_TRUE(SignUtil::verifySignature(loaded.cryptoKeyPair().getPublicKey(),
                                          loaded.cryptoPublicKeySignature(),
                                          loaded.certificateChain()[0].getPublicKey()));

    // What was loaded can be saved again and loads the same.
    loaded.save(password, settings);
    // A second save of loaded credentials must reproduce the original certificate, not just a
    // valid one.
    EXPECT_EQ(Credentials::load(uid, password, settings).certificateChain()[0].getEncoded(),
              registered.certificateChain()[0].getEncoded());
    EXPECT_THROW(Credentials::load(uid, "wrong password", settings), orvex::Exception);
  }
}

}  // namespace
}  // namespace kova_test

namespace kova_test {
namespace {

// Revocation frees a UID for a new registration, proven by the password the
// UID was registered with, and by nothing else.
TEST_F(KeyServerRegistration, RevocationNeedsTheRegistrationPasswordAndFreesTheUid) {
  const std::string uid = newUid();
  const Credentials first = lookup().registerUID(uid, "revocation password");
  const std::string other = newUid();
  struct Refused {
    std::string uid;
    std::string password;
    std::string apiKey;
    std::string says;
  };
  // Each refusal pairs its inputs with the exact message expected. A wrong password, an empty
  // password, a bad API key and an unregistered UID each fail on their own.
  const Refused refusals[] = {
      {uid, "not the password", API_KEY, "Invalid revocation password."},
      {uid, "", API_KEY, "Invalid revocation password."},
      {uid, "revocation password", "wrong api key 0123456789abcdef01", "Invalid API key."},
      {other, "revocation password", API_KEY, "Unknown UID."},
  };
  for (const Refused& r : refusals) {
    // errorOf runs the call and returns the exception's message, so each case is compared as text.
    EXPECT_EQ(errorOf<PublicKeyLookup::Exception>(
                  [&] { lookup(r.apiKey).revokeUID(r.uid, r.password); }),
              r.says)
        << r.uid << " " << r.password;
  }
  // Still registered after the refusals.
  EXPECT_EQ(lookup().fetch(uid).getKey(), first.cryptoKeyPair().getPublicKey());

  lookup().revokeUID(uid, "revocation password");
  EXPECT_THROW(lookup().fetch(uid), orvex::UnknownUserException);
  // After revocation the UID counts as unknown, so revoking it a second time is refused.
  EXPECT_EQ(errorOf<PublicKeyLookup::Exception>(
                [&] { lookup().revokeUID(uid, "revocation password"); }),
            "Unknown UID.");
  // The UID, its name and even its old key can be registered again.
  const Credentials second = lookup().registerUID(uid, "new password", first.cryptoKeyPair());
  // Registering again with the old key pair issues a new certificate, and the lookup returns that
  // one.
  EXPECT_EQ(lookup().fetch(uid).getCertificate().getEncoded(),
            second.certificateChain()[0].getEncoded());
}

}  // namespace
}  // namespace kova_test
