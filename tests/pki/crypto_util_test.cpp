/*
 * Tests the util AES-GCM and key-file helpers. encrypt and decrypt are checked against Wycheproof
 * vectors in their explicit-nonce form. In the sealed form they are checked for layout, tamper
 * detection and agreement with Python's cryptography package, whose script reads the first 32
 * bytes as the nonce and the rest as ciphertext and tag. The KeyFiles fixture gives each test a
 * fresh directory and a path prefix, to which storeKeys appends salt, priv and pub. The
 * password-derived key depends on that salt file.
 */
#include "pki/crypto_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "orvex/text.h"
#include "support/python.h"
#include "support/temp_dir.h"
#include "support/vectors.h"
#include "support/errors.h"

namespace orvex::util {
namespace {

using kova_test::fromHex;
using kova_test::toHex;

// The text expected from any failed tag check, whether the key, nonce, ciphertext or tag was
// wrong.
constexpr const char* INTEGRITY = "HashVerificationFilter: message hash or MAC not valid";

using kova_test::errorOf;
TEST(AesGcmVectors, EveryAes256VectorThroughTheFiveArgumentForms) {
  const Json::Value root = kova_test::loadVectors("wycheproof/aes_gcm_test.json");
  int valid = 0, invalid = 0;
  for (const auto& group : root["testGroups"]) {
    if (group["keySize"].asInt() != 256) continue;
    // tagSize is given in bits, so a 128-bit tag becomes 16 bytes for the tag_length argument.
    const int tag_length = group["tagSize"].asInt() / 8;
    for (const auto& test : group["tests"]) {
      const std::string key = fromHex(test["key"].asString());
      const std::string iv = fromHex(test["iv"].asString());
      const std::string aad = fromHex(test["aad"].asString());
      const std::string msg = fromHex(test["msg"].asString());
      // The vectors keep ciphertext and tag apart; the functions take and return them joined, tag
      // last.
      const std::string sealed = fromHex(test["ct"].asString()) + fromHex(test["tag"].asString());
      const std::string id = "tcId " + test["tcId"].asString();
      if (test["result"].asString() == "valid") {
        ++valid;
        EXPECT_EQ(toHex(encrypt(key, msg, iv, tag_length, aad)), toHex(sealed)) << id;
        EXPECT_EQ(toHex(decrypt(key, sealed, iv, tag_length, aad)), toHex(msg)) << id;
      } else if (test["result"].asString() == "invalid") {
        ++invalid;
        EXPECT_THROW(decrypt(key, sealed, iv, tag_length, aad), Exception) << id;
      }
    }
  }
  // Both counters must be positive, so an empty or renamed vector set cannot pass by skipping
  // every case.
  EXPECT_GT(valid, 0);
  EXPECT_GT(invalid, 0);
}

TEST(AesGcmSealed, LengthsTamperingAndFreshNonces) {
  const std::string key = generateKey();
  ASSERT_EQ(key.size(), 32u);
  const std::string empty = encrypt(key, "");
  // An empty message seals to 48 bytes: 32 bytes of nonce plus 16 of tag.
  EXPECT_EQ(empty.size(), 48u);
  EXPECT_EQ(decrypt(key, empty), "");

  const std::string sealed = encrypt(key, "attack at dawn");
  // Sealing the same text twice gives different output because each call uses a fresh nonce.
  EXPECT_NE(sealed, encrypt(key, "attack at dawn"));
  EXPECT_EQ(decrypt(key, sealed), "attack at dawn");
  // Bytes 0 and 31 lie in the nonce, byte 32 is the first ciphertext byte and the last byte lies
  // in the tag; one flipped bit in any of them fails the tag check.
  for (std::size_t i : {std::size_t{0}, std::size_t{31}, std::size_t{32}, sealed.size() - 1}) {
    std::string altered = sealed;
    altered[i] = static_cast<char>(altered[i] ^ 1);
    EXPECT_EQ(errorOf([&] { decrypt(key, altered); }), INTEGRITY) << "byte " << i;
  }
  // 32 bytes hold only a nonce and are refused by length, while 40 bytes pass that check and fail
  // as a tag mismatch.
  EXPECT_EQ(errorOf([&] { decrypt(key, sealed.substr(0, 32)); }), "Ciphertext too short.");
  EXPECT_EQ(errorOf([&] { decrypt(key, sealed.substr(0, 40)); }), INTEGRITY);
  EXPECT_EQ(errorOf([&] { decrypt(generateKey(), sealed); }), INTEGRITY);
  // A key of the wrong length must throw; only that an exception occurs is pinned, not its text.
  EXPECT_NE(errorOf([&] { encrypt("short key", "x"); }), "<no exception>");
  EXPECT_EQ(generateRandom(0), "");
}

TEST(AesGcmSealed, InteroperatesWithPythonCryptography) {
  const std::string key = generateKey();
  const std::string sealed = encrypt(key, "from C++ to Python");
  // The script splits our sealed text into a 32-byte nonce and the rest, then seals its reply with
  // a fixed nonce in the same layout.
  const std::string script = R"(
import sys, base64
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key, sealed = [base64.b64decode(x) for x in sys.stdin.read().split()]
print(AESGCM(key).decrypt(sealed[:32], sealed[32:], None).decode())
nonce = bytes(range(32))
print(base64.b64encode(nonce + AESGCM(key).encrypt(nonce, b"from Python to C++", None)).decode())
)";
  const std::string out =
      kova_test::runPython(script, base64::encode(key) + " " + base64::encode(sealed));
  const auto newline = out.find('\n');
  ASSERT_NE(newline, std::string::npos) << out;
  EXPECT_EQ(out.substr(0, newline), "from C++ to Python");
  EXPECT_EQ(decrypt(key, base64::decode(out.substr(newline + 1))), "from Python to C++");
}

class KeyFiles : public ::testing::Test {
 protected:
  kova_test::TempDir dir;
  std::string prefix = dir.file("id.");
  // The private key contains a NUL byte; the explicit length 11 keeps the bytes after it, so the
  // round trip shows that binary data survives.
  KeyPair pair{"public key bytes", std::string("private\0key", 11)};
};

TEST_F(KeyFiles, RoundTripWithPrivateFileModes) {
  EXPECT_FALSE(hasKeys(prefix));
  storeKeys(pair, prefix, "password");
  EXPECT_TRUE(hasKeys(prefix));
  const KeyPair loaded = loadKeys(prefix, "password");
  EXPECT_EQ(loaded.getPublicKey(), pair.getPublicKey());
  EXPECT_EQ(loaded.getPrivateKey(), pair.getPrivateKey());
  // Each of the three files must be readable and writable by its owner only.
  for (const char* suffix : {"salt", "priv", "pub"}) {
    struct stat st {};
    ASSERT_EQ(::stat((prefix + suffix).c_str(), &st), 0) << suffix;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }
  EXPECT_EQ(kova_test::readFile(prefix + "salt").size(), 32u);
}

TEST_F(KeyFiles, WrongPasswordAndLostSaltFail) {
  storeKeys(pair, prefix, "password");
  // A wrong password derives a different key, so decryption fails as a tag mismatch rather than
  // with a password error.
  EXPECT_EQ(errorOf([&] { loadKeys(prefix, "wrong"); }), INTEGRITY);
  const std::string key = generateKeyFromPassword(prefix, "password");
  EXPECT_EQ(generateKeyFromPassword(prefix, "password"), key) << "deterministic once salted";
  // Deleting the salt leaves hasKeys true, yet loading fails and a different key is derived,
  // because the password alone no longer reproduces the old key.
  std::remove((prefix + "salt").c_str());
  EXPECT_TRUE(hasKeys(prefix)) << "the salt is not checked";
  EXPECT_EQ(errorOf([&] { loadKeys(prefix, "password"); }), INTEGRITY);
  EXPECT_NE(generateKeyFromPassword(prefix, "password"), key);
}

TEST_F(KeyFiles, MissingFilesAreReported) {
  // The public key file is opened first, so with nothing stored that is the file reported.
  EXPECT_EQ(errorOf([&] { loadKeys(prefix, "password"); }), "Could not open public key file.");
  storeKeys(pair, prefix, "password");
  std::remove((prefix + "priv").c_str());
  EXPECT_EQ(errorOf([&] { loadKeys(prefix, "password"); }), "Could not open private key file.");
  EXPECT_THROW(storeKeys(pair, dir.file("missing/dir/id."), "password"), Exception);
  try {
    // Under a missing directory, loadKeys throws an IOException whose text is pinned exactly.
    loadKeys(dir.file("missing/dir/id."), "password");
    FAIL();
  } catch (const IOException& e) {
    EXPECT_STREQ(e.what(), "Could not generate public key file.");
  }
}

TEST_F(KeyFiles, UnwritableKeyFileIsAnIOException) {
  // A directory where the key file should go cannot be replaced by a file.
  ASSERT_EQ(::mkdir((prefix + "priv").c_str(), 0700), 0);
  EXPECT_THROW(storeKeys(pair, prefix, "password"), IOException);
}

// Eight threads derive a key at once with no salt on disk yet; all results must be equal, so
// concurrent first calls must end up sharing one salt.
TEST_F(KeyFiles, ConcurrentSaltCreationAgreesOnOneSalt) {
  std::vector<std::string> keys(8);
  std::vector<std::thread> threads;
  for (auto& key : keys) {
    threads.emplace_back([&] { key = generateKeyFromPassword(prefix, "password"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& key : keys) EXPECT_EQ(key, keys.front());
}

}  // namespace
}  // namespace orvex::util
