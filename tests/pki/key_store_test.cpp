/*
 * Exercises the PKCS#12 key store against the shared test PKI: writing a key entry with its chain,
 * reading key and chain back, exchanging files with the openssl command line in both directions,
 * reporting failures on read and write, and the DER conversion helpers. Each fixture test gets its
 * own temporary directory through dir_. writeLeafStore is the common way to produce a valid store:
 * it holds the leaf key under the alias "signing", with the intermediate and then the leaf as its
 * chain. Failures are checked both by exact message text through errorOf and by exception type
 * through EXPECT_THROW, so the wording of messages is part of what is tested.
 */
#include "pki/key_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "support/log_capture.h"
#include "support/python.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/errors.h"

namespace orvex::cryptobox {
namespace {

using kova_test::LogCapture;
using kova_test::readFile;
using kova_test::runCommand;
using kova_test::TempDir;
using kova_test::TestPki;
using kova_test::writeFile;

// Every test reads the same TestPki instance, so certificates and keys compare equal across tests
// and files.
const TestPki& pki() { return TestPki::shared(); }

using kova_test::errorOf;
// Turns a chain into DER strings, keeping its order, so EXPECT_EQ can compare it with the
// fixture's der fields and print any difference readably.
std::vector<std::string> encodings(const std::vector<Certificate>& chain) {
  std::vector<std::string> result;
  for (const Certificate& certificate : chain) result.push_back(certificate.getEncoded());
  return result;
}

class KeyStoreTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name) const { return dir_.file(name); }
  // Writes the leaf with its intermediate, the leaf being the entry (last).
  KeyStore writeLeafStore(const std::string& path, const std::string& password) {
    // The key entry is protected with the same password as the store, which is what the reading
    // tests pass back in.
    KeyStore store(path, password);
    store.setKeyEntry("signing", pki().leaf.key, password,
                      {Certificate(pki().intermediate.der), Certificate(pki().leaf.der)});
    // The store is returned so a test such as FailedWritesKeepThePreviousStore can keep calling
    // setKeyEntry on the same object.
    return store;
  }
  TempDir dir_;
};

TEST_F(KeyStoreTest, WrittenStoreReadsBackKeyAndChain) {
  const std::string path = file("id.p12");
  writeLeafStore(path, "secret");
  // A fresh KeyStore on the same path, so what is checked is the file on disk and not the state of
  // the writer.
  const KeyStore store(path, "secret");
  // The entry first, then the further certificates (which include the entry
  // again) from the last stored to the first.
  EXPECT_EQ(encodings(store.getCertificateChain("signing")),
            (std::vector<std::string>{pki().leaf.der, pki().intermediate.der, pki().leaf.der}));
  EXPECT_EQ(store.getKey("signing", "secret"), pki().leaf.key);
  // Any alias and password return the single stored key, so getKey is expected not to select by
  // either of them.
  EXPECT_EQ(store.getKey("any alias", "any password"), pki().leaf.key);

  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // Only the permission bits are kept, and they must be exactly owner read and write, so the
  // private key is not readable by group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Nothing but the store is left in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(KeyStoreTest, RewritingReplacesTheEntry) {
  const std::string path = file("id.p12");
  writeLeafStore(path, "first");
  KeyStore store(path, "second");
  // Reopening the path under a new password and setting an entry replaces the whole file; the
  // chain is directLeaf twice, once as the entry and once as the only stored certificate.
  store.setKeyEntry("other", pki().directLeaf.key, "second", {Certificate(pki().directLeaf.der)});
  EXPECT_EQ(encodings(store.getCertificateChain("other")),
            (std::vector<std::string>{pki().directLeaf.der, pki().directLeaf.der}));
  // The old password no longer opens the file, which shows it was rewritten under "second" rather
  // than amended.
  EXPECT_EQ(errorOf([&] { KeyStore(path, "first").getKey("other", ""); }),
            "Error parsing PKCS#12 file");
}

// The OpenSSL command line reads what is written here, and the file uses
// OpenSSL 3's default algorithms with 2048 iterations.
TEST_F(KeyStoreTest, OpensslReadsWrittenStore) {
  const std::string path = file("id.p12");
  writeLeafStore(path, "s3cret pass");
  // The password contains a space, so it is given to openssl through a file instead of on its
  // command line, where it would split into two arguments.
  writeFile(file("password"), "s3cret pass");
  std::string output;
  ASSERT_EQ(
      runCommand("openssl pkcs12 -info -nodes -in " + path + " -passin file:" + file("password"),
                 &output),
      0)
      << output;
  EXPECT_NE(output.find("MAC: sha256, Iteration 2048"), std::string::npos) << output;
  EXPECT_NE(output.find("PBES2, PBKDF2, AES-256-CBC, Iteration 2048"), std::string::npos) << output;
  EXPECT_NE(output.find("friendlyName: signing"), std::string::npos) << output;
  // With -nodes, openssl prints the certificates and the decrypted key in PEM, so each can be
  // looked up as a substring of the fixture's PEM text.
  EXPECT_NE(output.find(pki().leaf.pem()), std::string::npos) << output;
  EXPECT_NE(output.find(pki().intermediate.pem()), std::string::npos) << output;
  EXPECT_NE(output.find(pki().leaf.keyPem()), std::string::npos) << output;

  // A wrong password must make openssl exit with a nonzero status.
  writeFile(file("wrong"), "wrong");
  EXPECT_NE(
      runCommand("openssl pkcs12 -nodes -in " + path + " -passin file:" + file("wrong"), &output),
      0);
}

// legacy selects the OpenSSL 1.1 algorithms for the export, and withKey decides whether the
// private key goes into the file.
struct ExportCase {
  const char* name;
  bool legacy;
  bool withKey;
};

// Files written by `openssl pkcs12 -export`, with OpenSSL 3's algorithms and
// with the older ones of OpenSSL 1.1, are read here.
TEST_F(KeyStoreTest, ReadsStoresExportedByOpenssl) {
  for (const ExportCase& c :
       {ExportCase{"current algorithms", false, true}, ExportCase{"legacy algorithms", true, true},
        ExportCase{"without key", false, false}}) {
    const std::string path = file(std::string(c.name) + ".p12");
    // The extra certificates are given as intermediate, then root.
    kova_test::exportPkcs12(path, "pw", pki().leaf, {pki().intermediate, pki().root}, "signing",
                            c.legacy, c.withKey);
    const KeyStore store(path, "pw");
    const std::vector<std::string> chain = encodings(store.getCertificateChain("signing"));
    if (c.withKey) {
      // The entry comes first and the extra certificates follow in reverse order (root before
      // intermediate); unlike files written by KeyStore, the leaf is not repeated.
      EXPECT_EQ(chain,
                (std::vector<std::string>{pki().leaf.der, pki().root.der, pki().intermediate.der}))
          << c.name;
      EXPECT_EQ(store.getKey("signing", "pw"), pki().leaf.key) << c.name;
    } else {
      // Without a key the three certificates are still returned, and getKey yields an empty string
      // instead of throwing.
      EXPECT_EQ(chain.size(), 3u) << c.name;
      EXPECT_EQ(store.getKey("signing", "pw"), "") << c.name;
    }
  }
}

TEST_F(KeyStoreTest, ReadingFailures) {
  const std::string missing = file("missing.p12");
  const std::string junk = file("junk.p12");
  writeFile(junk, "this is not PKCS#12");
  const std::string good = file("good.p12");
  writeLeafStore(good, "right");

  // A missing file is reported with its path, and as an IOException for both getCertificateChain
  // and getKey.
  EXPECT_EQ(errorOf([&] { KeyStore(missing, "x").getCertificateChain("a"); }),
            "Error opening file " + missing);
  EXPECT_EQ(errorOf([&] { KeyStore(missing, "x").getKey("a", "x"); }),
            "Error opening file " + missing);
  EXPECT_THROW(KeyStore(missing, "x").getKey("a", "x"), IOException);

  // For a file that is not PKCS#12 the exception type depends on the call: IOException from
  // getCertificateChain but CipherException from getKey, both with the same message.
  EXPECT_THROW(KeyStore(junk, "x").getCertificateChain("a"), IOException);
  EXPECT_EQ(errorOf([&] { KeyStore(junk, "x").getCertificateChain("a"); }),
            "Error reading PKCS#12 file");
  EXPECT_THROW(KeyStore(junk, "x").getKey("a", "x"), CipherException);
  EXPECT_EQ(errorOf([&] { KeyStore(junk, "x").getKey("a", "x"); }), "Error reading PKCS#12 file");

  // A wrong store password is a CipherException with a parsing message, distinct from the reading
  // message given for junk.
  EXPECT_THROW(KeyStore(good, "wrong").getCertificateChain("a"), CipherException);
  EXPECT_EQ(errorOf([&] { KeyStore(good, "wrong").getKey("a", "right"); }),
            "Error parsing PKCS#12 file");

  // A damaged byte inside the file.
  std::string bytes = readFile(good);
  // Flips the lowest bit of the middle byte; only the base Exception is asserted, since which
  // check notices the damage depends on where that byte falls.
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
  writeFile(junk, bytes);
  EXPECT_THROW(KeyStore(junk, "right").getKey("a", "right"), Exception);
}

TEST_F(KeyStoreTest, FailedWritesKeepThePreviousStore) {
  const std::string path = file("id.p12");
  KeyStore store = writeLeafStore(path, "pw");
  const std::string before = readFile(path);
  const Certificate leaf(pki().leaf.der);

  // An empty chain is refused as an IllegalArgumentException before anything is written.
  EXPECT_THROW(store.setKeyEntry("a", pki().leaf.key, "pw", {}), IllegalArgumentException);
  EXPECT_EQ(errorOf([&] {
              // A default-constructed Certificate at position 1 makes loading the chain fail, and
              // the message gives that depth.
              store.setKeyEntry("a", pki().leaf.key, "pw", {leaf, Certificate()});
            }),
            "Couldn't load certificate chain (depth=1).");
  // A key that does not belong to the entry's certificate, and no key at all.
  EXPECT_EQ(errorOf([&] { store.setKeyEntry("a", pki().root.key, "pw", {leaf}); }),
            "Error generating a valid PKCS12 certificate.");
  {
    // The failure with an unparseable key logs output, which is captured so it stays out of the
    // test's output.
    LogCapture log;
    EXPECT_EQ(errorOf([&] { store.setKeyEntry("a", "not a key", "pw", {leaf}); }),
              "Error generating a valid PKCS12 certificate.");
  }
  // After all four failed writes the file is byte for byte what the first write produced.
  EXPECT_EQ(readFile(path), before);

  // The directory does not exist, so the write fails when opening the file, and the message gives
  // the full path.
  const std::string nowhere = file("no/such/dir/id.p12");
  EXPECT_EQ(
      errorOf([&] { KeyStore(nowhere, "pw").setKeyEntry("a", pki().leaf.key, "pw", {leaf}); }),
      "Error opening file " + nowhere);
}

TEST_F(KeyStoreTest, CertificateEntriesAreNotSupported) {
  KeyStore store(file("id.p12"), "pw");
  EXPECT_EQ(errorOf([&] { store.setCertificateEntry("ca", pki().root.der); }),
            "src/pki/key_store.cpp::setCertificateEntry is not implemented yet.");
  EXPECT_THROW(store.setCertificateEntry("ca", pki().root.der), KeyStore::Exception);
}

TEST(DerConversion, PrivateKeysAndCertificatesRoundTrip) {
  for (const std::string* key : {&pki().leaf.key, &pki().ecLeaf.key}) {
    openssl::EvpPkey decoded = DER_to_EVP_PKEY(*key);
    ASSERT_TRUE(decoded);
    // The output starts as "prefix" to show that EVP_PKEY_to_DER appends to the string and keeps
    // what was already there.
    std::string der = "prefix";
    ASSERT_TRUE(EVP_PKEY_to_DER(decoded.get(), der, "ignored"));
    EXPECT_EQ(der, "prefix" + *key);
    // substr(6) removes the six characters of "prefix" before decoding the written DER again.
    openssl::EvpPkey again = DER_to_EVP_PKEY(der.substr(6));
    // EVP_PKEY_eq returns 1 when both keys are the same, so the second decoding must give the same
    // key as the first.
    EXPECT_EQ(EVP_PKEY_eq(decoded.get(), again.get()), 1);
  }
  std::string untouched = "x";
  // A null key returns false and leaves the output string as it was.
  EXPECT_FALSE(EVP_PKEY_to_DER(nullptr, untouched));
  EXPECT_EQ(untouched, "x");
  {
    LogCapture log;
    EXPECT_FALSE(DER_to_EVP_PKEY("garbage"));
    // A valid key followed by one extra byte is refused, so trailing data is not ignored.
    EXPECT_FALSE(DER_to_EVP_PKEY(pki().leaf.key + "x"));
    EXPECT_TRUE(log.contains("Can't read private key.")) << log.text();
  }

  openssl::X509Ptr certificate = DER_to_X509(pki().root.der);
  ASSERT_TRUE(certificate);
  std::string der;
  ASSERT_TRUE(X509_to_DER(certificate.get(), der));
  EXPECT_EQ(der, pki().root.der);
  // Certificates are refused with a trailing byte as well, and so is an empty input.
  EXPECT_FALSE(DER_to_X509(pki().root.der + "x"));
  EXPECT_FALSE(DER_to_X509(""));
  EXPECT_FALSE(X509_to_DER(nullptr, der));
}

}  // namespace
}  // namespace orvex::cryptobox
