/*
 * Tests the symmetric message layer from the nonce counter upward: key objects, IV and associated
 * data, AES-GCM sealing and opening of messages, the signing and verifying callbacks, nonce use
 * through a shared key cache, and a check against Python's cryptography package. fixedKey gives a
 * known key and ID, so sealed output can be compared with a direct GCM call or with an outside
 * implementation. errorOf turns a thrown exception into its message text and gives "<no
 * exception>" when nothing is thrown, so each failure is checked as a plain string compare.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "kit_test_util.h"
#include "kova/constants.h"
#include "kova/kova_message_decrypter.h"
#include "kova/kova_message_encrypter.h"
#include "kova/kova_message_signer.h"
#include "kova/kova_message_verifier.h"
#include "kova/kova_util.h"
#include "kova/nonce.h"
#include "kova/sym_key.h"
#include "kova/sym_key_cache.h"
#include "orvex/text.h"
#include "orvex/values.h"
#include "pki/crypto_util.h"
#include "support/python.h"
#include "support/vectors.h"

namespace orvex::kova {
namespace {

using kova_test::fromHex;
using testing::errorOf;
using testing::INTEGRITY_ERROR;

// The message Nonce throws once the counter has handed out its last value; the tests below expect
// it on every later increment, not just the first.
const std::string EXPIRED = "Nonces longer than 4 bytes not allowed. Key has now expired";

// Builds n bytes whose values run 0, 1, ..., n-1. For example, bytes0to(3) is "\x00\x01\x02". It
// gives the known key bytes and the wrong-length inputs.
std::string bytes0to(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(i));
  return out;
}

// A fixed key: ID 01..08, key bytes 00..1f.
SymKey fixedKey() {
  // A key built from Base64 text counts as external, so its nonce() throws. Tests that use it pass
  // an explicit Nonce to the encrypter instead.
  return SymKey(orvex::util::base64::encode(fromHex("0102030405060708")),
                orvex::util::base64::encode(bytes0to(32)));
}

// Post-increment returns the value before the step, so fifteen calls yield 0 through 14. Every
// call after that throws NonceExpiredException and leaves the counter at NONCE_MAX.
TEST(NonceCounter, HandsOutZeroToFourteenThenExpiresForEver) {
  Nonce counter;
  for (unsigned long expected = 0; expected < 15; ++expected) {
    EXPECT_EQ(static_cast<unsigned long>(counter++), expected);
  }
  // Expiry is permanent: three further increments all fail with the same text, and none wraps
  // around to zero.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(errorOf([&] { counter++; }), EXPIRED);
  EXPECT_THROW(counter++, Nonce::NonceExpiredException);
  EXPECT_EQ(static_cast<unsigned long>(counter), Nonce::NONCE_MAX);
}

// Copy construction and assignment take over the current count. After that, each counter steps on
// its own, so advancing the copy leaves the original at 1.
TEST(NonceCounter, CopiesTakeTheValueAndCountOnTheirOwn) {
  Nonce counter;
  counter++;
  Nonce copy(counter);
  copy++;
  EXPECT_EQ(static_cast<unsigned long>(counter), 1u);
  EXPECT_EQ(static_cast<unsigned long>(copy), 2u);
  counter = copy;
  EXPECT_EQ(static_cast<unsigned long>(counter), 2u);
}

// A nonce travels as four little-endian bytes in Base64. Hex "01020304" is the value 0x04030201,
// which is 67305985, and "ffffffff" is the largest value that fits.
TEST(NonceText, LittleEndianFourBytesInBase64) {
  struct Case {
    const char* hex;
    unsigned long value;
  };
  // Each case is checked three ways: the static parser, the constructor from text, and the
  // conversion back to text, which must give the same string.
  for (const Case& c : {Case{"00000000", 0}, Case{"01000000", 1}, Case{"01020304", 67305985},
                        Case{"ffffffff", 4294967295ul}}) {
    const std::string text = orvex::util::base64::encode(fromHex(c.hex));
    EXPECT_EQ(Nonce::fromBase64Nonce(text), c.value) << c.hex;
    EXPECT_EQ(static_cast<unsigned long>(Nonce(text)), c.value) << c.hex;
    EXPECT_EQ(static_cast<std::string>(Nonce(c.value)), text) << c.hex;
  }
  EXPECT_EQ(static_cast<std::string>(Nonce()), "AAAAAA==");
  // Only the low four bytes travel.
  EXPECT_EQ(Nonce::toBase64Nonce(0x100000001ul), "AQAAAA==");
  // Text that decodes to five bytes is refused with a length error, which is a different message
  // from EXPIRED.
  EXPECT_EQ(errorOf([] { Nonce(orvex::util::base64::encode(std::string(5, '\0'))); }),
            "Numbers longer than 4 bytes not allowed.");
}

// A default-built key draws a random 8-byte ID and a random 32-byte key, and is local rather than
// external. Its nonce counter is copied along with the key.
TEST(SymKeyTest, LocalKeysAreRandomAndCount) {
  SymKey a;
  SymKey b;
  EXPECT_EQ(a.keyID().size(), 8u);
  EXPECT_EQ(a.key().size(), 32u);
  EXPECT_NE(a.keyID(), b.keyID());
  EXPECT_NE(a.key(), b.key());
  EXPECT_FALSE(a.isExternal());
  // The nonce is advanced to 1 before copying to show that the copy carries the current count, not
  // a fresh counter.
  a.nonce()++;
  SymKey copy(a);
  EXPECT_EQ(copy.keyID(), a.keyID());
  EXPECT_EQ(copy.key(), a.key());
  EXPECT_EQ(static_cast<unsigned long>(copy.nonce()), 1u);
}

// Keys read from Base64 must decode to exactly 8 ID bytes and 32 key bytes. A received key, and
// any copy of it, refuses to hand out nonces.
TEST(SymKeyTest, ReceivedKeysAreCheckedAndOnlyDecrypt) {
  const SymKey key = fixedKey();
  EXPECT_TRUE(key.isExternal());
  EXPECT_EQ(key.keyID(), fromHex("0102030405060708"));
  EXPECT_EQ(key.key(), bytes0to(32));
  SymKey copy(key);
  EXPECT_EQ(errorOf([&] { copy.nonce(); }), "SymKey is used for decryption.");

  const std::string goodKey = orvex::util::base64::encode(bytes0to(32));
  struct Case {
    std::string id, key, error;
  };
  // The ID cases cover short, long, empty and unpadded text, all with a valid key. The key cases
  // pair a valid padded ID with 16, 33 and 0 key bytes.
  const std::vector<Case> cases = {
      {orvex::util::base64::encode(bytes0to(7)), goodKey, "Key ID must be 8 bytes."},
      {orvex::util::base64::encode(bytes0to(9)), goodKey, "Key ID must be 8 bytes."},
      {"", goodKey, "Key ID must be 8 bytes."},
      {"AQIDBAUGBwg", goodKey, "Key ID must be 8 bytes."},  // padding missing
      {"AQIDBAUGBwg=", orvex::util::base64::encode(bytes0to(16)), "Key must be 32 bytes."},
      {"AQIDBAUGBwg=", orvex::util::base64::encode(bytes0to(33)), "Key must be 32 bytes."},
      {"AQIDBAUGBwg=", "", "Key must be 32 bytes."},
  };
  // Streaming the ID and key after the check labels which case failed.
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&] { SymKey(c.id, c.key); }), c.error) << c.id << " / " << c.key;
  }
}

// The IV is the 8-character Base64 nonce text followed by the 8 raw ID bytes, 16 bytes in all. The
// associated data is the sender uid with the version string appended.
TEST(CipherInputs, IvIsNonceTextThenKeyIdAndAadIsTextThenVersion) {
  const std::string iv = util::getIV(fixedKey(), Nonce(0));
  EXPECT_EQ(iv.size(), 16u);
  EXPECT_EQ(iv, "AAAAAA==" + fromHex("0102030405060708"));
  EXPECT_EQ(util::getAAD(testing::uid('s')), testing::uid('s') + "0.5.0-draft1");
}

TEST(MessageCrypto, RoundTripAndWhatTheTagBinds) {
  SymKey key;
  // Post-increment gives this message nonce 0 and moves the key's own counter on to 1.
  const Nonce nonce = key.nonce()++;
  const std::string sender = testing::uid('s');
  const KovaMessage message(sender, "the secret", "the immutable", "the mutable");
  const EncryptedKovaMessage encrypted = KovaMessageEncrypter(key, nonce).encrypt(message);
  EXPECT_EQ(encrypted.keyID(), orvex::util::base64::encode(key.keyID()));
  EXPECT_EQ(encrypted.uid(), sender);
  EXPECT_EQ(static_cast<unsigned long>(encrypted.nonce()), 0u);
  // "the secret" is 10 bytes. The sealed data is the plaintext length plus TAG_LENGTH, with no
  // block padding.
  EXPECT_EQ(orvex::util::base64::decode(encrypted.secretData()).size(),
            10u + Constants::TAG_LENGTH);
  EXPECT_EQ(encrypted.immutableData(), "the immutable");
  EXPECT_EQ(encrypted.mutableData(), "the mutable");

  const KovaMessage opened = KovaMessageDecrypter(key, encrypted.nonce()).decrypt(encrypted);
  EXPECT_EQ(opened.secretData(), "the secret");
  EXPECT_EQ(opened.uid(), sender);
  EXPECT_EQ(opened.immutableData(), "the immutable");
  EXPECT_EQ(opened.mutableData(), "the mutable");

  // Rebuilds the message with every field kept except the sender. It shows that the uid is bound
  // through the associated data.
  auto withSender = [&](const std::string& uid) {
    return EncryptedKovaMessage(encrypted.nonce(), encrypted.keyID(), uid, encrypted.secretData(),
                                encrypted.immutableData(), encrypted.mutableData());
  };
  // A different nonce gives a different IV, so the tag check fails even with the right key.
  EXPECT_EQ(errorOf([&] { KovaMessageDecrypter(key, Nonce(1)).decrypt(encrypted); }),
            INTEGRITY_ERROR);
  EXPECT_EQ(
      errorOf([&] { KovaMessageDecrypter(key, nonce).decrypt(withSender(testing::uid('x'))); }),
      INTEGRITY_ERROR);
  // A freshly drawn random key cannot open the message.
  EXPECT_EQ(errorOf([&] { KovaMessageDecrypter(SymKey(), nonce).decrypt(encrypted); }),
            INTEGRITY_ERROR);
  // Flipping the lowest bit of the first cipher byte must be caught by the tag.
  std::string tampered = orvex::util::base64::decode(encrypted.secretData());
  tampered[0] ^= 1;
  EXPECT_EQ(errorOf([&] {
              KovaMessageDecrypter::decrypt(orvex::util::base64::encode(tampered), key, nonce,
                                            sender);
            }),
            INTEGRITY_ERROR);
  // Empty and non-Base64 input report the same INTEGRITY_ERROR as a failed tag, not a separate
  // decoding error.
  EXPECT_EQ(errorOf([&] { KovaMessageDecrypter::decrypt("", key, nonce, sender); }),
            INTEGRITY_ERROR);
  EXPECT_EQ(errorOf([&] { KovaMessageDecrypter::decrypt("!!not base64!!", key, nonce, sender); }),
            INTEGRITY_ERROR);
}

// util::encrypt must equal the library call with the raw key, the IV of nonce text plus key ID,
// and the caller's associated data with the version appended. util::decrypt must invert it.
TEST(MessageCrypto, IsGcmUnderTheDerivedIvAndAssociatedData) {
  SymKey key = fixedKey();
  const Nonce nonce(9);
  const std::string sealed = util::encrypt("data", key, nonce, "aad");
  EXPECT_EQ(sealed,
            orvex::util::encrypt(key.key(), "data", static_cast<std::string>(nonce) + key.keyID(),
                                 16, "aad0.5.0-draft1"));
  EXPECT_EQ(util::decrypt(sealed, key, nonce, "aad"), "data");
}

// The signer callback receives the Base64 of getDataString and returns a Base64 signature. The
// verifier gets that same Base64 data, the signature and the sender uid.
TEST(Signatures, SignerAndVerifierWorkOnTheBase64DataString) {
  const SymKey key = fixedKey();
  const EncryptedKovaMessage encrypted =
      KovaMessageEncrypter(key, Nonce(2))
          .encrypt(KovaMessage(testing::uid('s'), "secret", "immutable", "mutable"));
  std::string signedData;
  const KovaMessageSigner signer([&](const std::string& data) {
    signedData = data;
    return orvex::util::base64::encode("sig:" + data);
  });
  const SignedKovaMessage signedMessage = signer.sign(encrypted);
  EXPECT_EQ(signedData, orvex::util::base64::encode(encrypted.getDataString()));
  EXPECT_EQ(signedMessage.base64Signature(), orvex::util::base64::encode("sig:" + signedData));

  const KovaMessageVerifier verifier(
      [](const std::string& data, const std::string& signature, const std::string& uid) {
        return uid == testing::uid('s') && signature == orvex::util::base64::encode("sig:" + data);
      });
  EXPECT_TRUE(verifier.verify(signedMessage));

  // Converting to Values gives the wire members. MUTABLE is not in the data string, so changing it
  // still verifies.
  Values wire = signedMessage;
  wire["MUTABLE"] = "relay changed this";
  EXPECT_TRUE(verifier.verify(SignedKovaMessage::fromMessageStructure(wire)));
  // Changing any signed member must fail verification. CIPHER_TEXT is changed on its decoded bytes
  // and re-encoded because fromMessageStructure refuses non-canonical Base64 before any verifying.
  for (const char* member : {"INTEGRITY_PROTECTED", "SENDER", "CIPHER_TEXT"}) {
    Values changed = signedMessage;
    // One more byte of cipher text, still in canonical form.
    changed[member] = std::string(member) == "CIPHER_TEXT"
                          ? orvex::util::base64::encode(
                                orvex::util::base64::decode(changed[member].asString()) + "x")
                          : changed[member].asString() + "x";
    EXPECT_FALSE(verifier.verify(SignedKovaMessage::fromMessageStructure(changed))) << member;
  }
  Values otherNonce = signedMessage;
  // "AwAAAA==" is the nonce text for 3, while the message was sealed and signed under nonce 2.
  otherNonce["NONCE"] = "AwAAAA==";
  EXPECT_FALSE(verifier.verify(SignedKovaMessage::fromMessageStructure(otherNonce)));

  // Both wrappers refuse an empty std::function when they are built, not later when they are used.
  EXPECT_EQ(errorOf([] { KovaMessageSigner(KovaMessageSigner::Function()); }),
            "Signing function must not be empty.");
  EXPECT_EQ(errorOf([] { KovaMessageVerifier(KovaMessageVerifier::Function()); }),
            "Verifying function must not be empty.");
}

// The Kit's signer and verifier take the signed string and the signature as
// bytes: the same signatures as the Base64 functions give and check.
TEST(Signatures, SignerAndVerifierOverBytesSeeTheDataStringItself) {
  // overBytes adapts a function over raw bytes: the callback sees the data string itself, and its
  // raw result is stored as Base64.
  const EncryptedKovaMessage encrypted =
      KovaMessageEncrypter(fixedKey(), Nonce(2))
          .encrypt(KovaMessage(testing::uid('s'), "secret", "immutable", "mutable"));
  std::string signedData;
  const SignedKovaMessage signedMessage =
      KovaMessageSigner::overBytes([&](const std::string& data) {
        signedData = data;
        return "sig:" + data;
      }).sign(encrypted);
  EXPECT_EQ(signedData, encrypted.getDataString());
  EXPECT_EQ(signedMessage.base64Signature(), orvex::util::base64::encode("sig:" + signedData));

  const KovaMessageVerifier overBytes = KovaMessageVerifier::overBytes(
      [](const std::string& data, const std::string& signature, const std::string& uid) {
        return uid == testing::uid('s') && signature == "sig:" + data;
      });
  const KovaMessageVerifier overBase64(
      [](const std::string& data, const std::string& signature, const std::string&) {
        return signature == orvex::util::base64::encode("sig:" + orvex::util::base64::decode(data));
      });
  // Both verifiers accept the same signature: the byte form decodes before calling, and the Base64
  // form decodes inside its lambda.
  EXPECT_TRUE(overBytes.verify(signedMessage));
  EXPECT_TRUE(overBase64.verify(signedMessage));
  Values changed = signedMessage;
  changed["INTEGRITY_PROTECTED"] = "immutablE";
  EXPECT_FALSE(overBytes.verify(SignedKovaMessage::fromMessageStructure(changed)));

  EXPECT_EQ(errorOf([] { KovaMessageSigner::overBytes(KovaMessageSigner::Function()); }),
            "Signing function must not be empty.");
  EXPECT_EQ(errorOf([] { KovaMessageVerifier::overBytes(KovaMessageVerifier::Function()); }),
            "Verifying function must not be empty.");
}

// The signed string joins the fields without separators. A relay that moves
// the start of INTEGRITY_PROTECTED behind the padding of CIPHER_TEXT keeps
// that string, and the lenient decoder would read the same cipher text: only
// the canonical form of CIPHER_TEXT is accepted.
TEST(Signatures, CharactersMovedIntoTheCipherTextAreRefused) {
  const SymKey key = fixedKey();
  const Nonce nonce(4);
  const std::string sender = testing::uid('s');
  const KovaMessageSigner signer(
      [](const std::string& data) { return orvex::util::base64::encode("sig:" + data); });
  const KovaMessageVerifier verifier(
      [](const std::string& data, const std::string& signature, const std::string&) {
        return signature == orvex::util::base64::encode("sig:" + data);
      });
  // 9 bytes of secret and 16 of tag: the Base64 ends in "==".
  const SignedKovaMessage original = signer.sign(
      KovaMessageEncrypter(key, nonce).encrypt(KovaMessage(sender, "the order", "unapproved", "")));
  const std::string cipherText = original.secretData();
  // Checks that the padding is really there before the forgery below depends on it.
  ASSERT_EQ(cipherText.substr(cipherText.size() - 2), "==");

  Values forged = original;
  // Moves "un" from the front of the immutable data to just after the cipher text's padding. Since
  // the fields are joined without separators, the signed string stays the same.
  forged["CIPHER_TEXT"] = cipherText + "un";
  forged["INTEGRITY_PROTECTED"] = "approved";
  // What made the forgery work: the same signed string, the same cipher bytes.
  const EncryptedKovaMessage moved(nonce, original.keyID(), sender, cipherText + "un", "approved",
                                   "");
  ASSERT_EQ(moved.getDataString(), original.getDataString());
  // The lenient decoder stops at the padding, so the appended characters change none of the
  // decoded cipher bytes.
  ASSERT_EQ(orvex::util::base64::decode(cipherText + "un"),
            orvex::util::base64::decode(cipherText));
  // fromMessageStructure rejects the forged member while reading, before any signature or
  // decryption.
  EXPECT_EQ(errorOf([&] { SignedKovaMessage::fromMessageStructure(forged); }),
            "Cipher text must be canonical Base64.");

  // Every other text that decodes to the same bytes is refused as well.
  const std::string withoutPadding = cipherText.substr(0, cipherText.size() - 2);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string unusedBitSet = cipherText;
  // With 25 bytes the last group is two characters plus "==". The second character supplies only
  // its top two bits, so flipping the lowest bit of its alphabet index changes unused bits and
  // decodes to the same bytes.
  char& last = unusedBitSet[unusedBitSet.size() - 3];
  last = alphabet[alphabet.find(last) ^ 1];
  for (const std::string& variant :
       {cipherText + "=", withoutPadding, cipherText + "\n", " " + cipherText,
        withoutPadding.substr(0, 4) + "\n" + withoutPadding.substr(4) + "==", unusedBitSet}) {
    Values changed = original;
    changed["CIPHER_TEXT"] = variant;
    EXPECT_EQ(errorOf([&] { SignedKovaMessage::fromMessageStructure(changed); }),
              "Cipher text must be canonical Base64.")
        << variant;
  }

  // The genuine message still reads, verifies and opens.
  const SignedKovaMessage received = SignedKovaMessage::fromMessageStructure(
      orvex::util::json::decode(orvex::util::json::encode(original)));
  EXPECT_TRUE(verifier.verify(received));
  EXPECT_EQ(KovaMessageDecrypter(key, received.nonce()).decrypt(received).immutableData(),
            "unapproved");
}

// Eight threads make four attempts each, 32 in all, against the one key the cache holds for "ns".
// Only nonces 0 to 14 exist, so exactly 15 attempts must succeed with distinct nonces and the
// other 17 must expire.
TEST(Concurrency, ThreadsEncryptingUnderOneCachedKeyNeverShareANonce) {
  SymKeyCache cache;
  const std::string keyID = cache.getCurrentKeyID("ns");
  std::mutex lock;
  std::vector<unsigned long> handedOut;
  int expired = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        try {
          SymKey& key = cache.getCurrentLocalSymKey("ns");
          // The increment runs outside the test's mutex. The distinct values are owed to Nonce and
          // the cache; the mutex guards only the test's own vector and counter.
          const Nonce nonce = key.nonce()++;
          const EncryptedKovaMessage m =
              KovaMessageEncrypter(key, nonce)
                  .encrypt(KovaMessage(testing::uid('s'), "m" + std::to_string(t), "", ""));
          std::lock_guard<std::mutex> guard(lock);
          EXPECT_EQ(m.keyID(), keyID);
          handedOut.push_back(m.nonce());
        } catch (const Nonce::NonceExpiredException&) {
          std::lock_guard<std::mutex> guard(lock);
          ++expired;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Threads finish in any order, so the nonces are sorted before being compared with 0 to 14.
  std::sort(handedOut.begin(), handedOut.end());
  std::vector<unsigned long> expected(15);
  for (unsigned long i = 0; i < 15; ++i) expected[i] = i;
  EXPECT_EQ(handedOut, expected);
  EXPECT_EQ(expired, 32 - 15);
}

// Python's cryptography package stands in for an independent peer: it opens
// what the Kit makes, and the Kit opens what it makes, from the wire text
// alone and the documented IV and associated data.
TEST(CrossCheck, PythonOpensAndMakesProtectedMessages) {
  const std::string sender = testing::uid('p');
  const SymKey key = fixedKey();
  const EncryptedKovaMessage encrypted =
      KovaMessageEncrypter(key, Nonce(5))
          .encrypt(KovaMessage(sender, "hello from C++", "ip", "mut"));
  // The signature is a fixed value that the script never checks. Signing here only produces the
  // full wire JSON.
  const KovaMessageSigner signer([](const std::string&) { return std::string("c2ln"); });
  const std::string text = orvex::util::json::encode(signer.sign(encrypted));

  // The script rebuilds the IV and associated data from the wire members alone and prints the
  // opened plaintext. It then seals its own plaintext under nonce 7 and prints that nonce's text
  // and the Base64 cipher text.
  const std::string script = R"PY(
import base64, json, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
msg = json.loads(sys.stdin.read())
assert msg["ACTION"] == "SYM_MSG" and msg["VERSION"] == "0.5.0-draft1"
key = bytes(range(32))
iv = msg["NONCE"].encode() + base64.b64decode(msg["KEY_ID"])
aad = (msg["SENDER"] + "0.5.0-draft1").encode()
data = base64.b64decode(msg["CIPHER_TEXT"])
assert len(iv) == 16
print(AESGCM(key).decrypt(iv, data, aad).decode())
nonce_text = base64.b64encode((7).to_bytes(4, "little")).decode()
iv2 = nonce_text.encode() + base64.b64decode(msg["KEY_ID"])
print(nonce_text)
print(base64.b64encode(AESGCM(key).encrypt(iv2, b"hello from Python", aad)).decode())
)PY";
  const std::string output = kova_test::runPython(script, text);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Splits the output at each newline. Any text after the last newline is dropped, which is why
  // three lines are expected from three prints.
  for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(output.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 3u) << output;
  EXPECT_EQ(lines[0], "hello from C++");
  EXPECT_EQ(lines[1], "BwAAAA==");

  // The nonce is taken from Python's own text, and the message is rebuilt with the same sender so
  // the associated data matches.
  const Nonce nonce(lines[1]);
  const EncryptedKovaMessage fromPython(nonce, encrypted.keyID(), sender, lines[2], "ip", "mut");
  EXPECT_EQ(KovaMessageDecrypter(key, nonce).decrypt(fromPython).secretData(), "hello from Python");
}

}  // namespace
}  // namespace orvex::kova
