#include "cryptobox/handshakebox.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cryptobox/certificate_exchange_handshakebox.h"
#include "cryptobox/handshake_fields.h"
#include "cryptobox/handshake_signer.h"
#include "engine_rig.h"
#include "orvex/text.h"
#include "pki/key_agreement.h"
#include "support/errors.h"
#include "support/log_capture.h"
#include "support/python.h"
#include "support/test_pki.h"

namespace orvex::cryptobox {
namespace {

using kova_test::LogCapture;
using kova_test::Side;

const std::string ALICE = kova_test::sessionUid('a');
const std::string BOB = kova_test::sessionUid('b');

// The secret bytes of a copy of a session key.
std::string bytesOf(EphemeralSymKey key) { return key.useKeyForEncryption(); }

template <typename Engine>
class Pair {
 public:
  Pair()
      : aliceEngine(alice.credentials, alice.cache, alice.outbox),
        bobEngine(bob.credentials, bob.cache, bob.outbox) {}

  // HS1 from Alice, handled by Bob; returns Bob's HS2.
  Values exchange(int validity) {
    hs1 = aliceEngine.generateHS1(BOB, validity);
    bobEngine.call(hs1, alice.from());
    return bob.lastSent();
  }

  Side alice{ALICE, 2};
  Side bob{BOB, 3};
  Engine aliceEngine;
  Engine bobEngine;
  Values hs1;  // of the last exchange
};

// Both sides know each other's certificate (as from a key server).
class HandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sides.alice.cache.putCertificate(BOB, sides.bob.credentials.certificateChain().front());
    sides.bob.cache.putCertificate(ALICE, sides.alice.credentials.certificateChain().front());
  }
  Pair<Handshakebox> sides;
};

TEST_F(HandshakeTest, BothSidesAgreeOneKey) {
  const Values hs1 = sides.aliceEngine.generateHS1(BOB, 5);
  const std::string keyID = hs1.getString("KEY_ID");
  EXPECT_EQ(hs1.getString("ACTION"), "HS1");
  EXPECT_EQ(hs1.getString("VERSION"), "0.3.0-draft2");
  EXPECT_EQ(hs1.getString("KEY_VALIDITY"), "5");
  EXPECT_TRUE(isHandshakeKeyID(keyID));
  EXPECT_TRUE(sides.alice.cache.hasEphemeralKeyPair(keyID));

  sides.bobEngine.call(hs1, sides.alice.from());
  ASSERT_EQ(sides.bob.sent().size(), 1u);
  EXPECT_EQ(sides.bob.sent()[0].first, ALICE);
  const Values hs2 = sides.bob.lastSent();
  EXPECT_EQ(hs2.getString("ACTION"), "HS2");
  EXPECT_EQ(hs2.getString("KEY_ID"), keyID);
  EXPECT_EQ(hs2.getString("KEY_VALIDITY"), "5");
  sides.aliceEngine.call(hs2, sides.bob.from());

  const EphemeralSymKey atAlice = sides.alice.cache.getEphemeralSymKeyForEncryption(BOB);
  const EphemeralSymKey atBob = sides.bob.cache.getEphemeralSymKeyForDecryption(ALICE, keyID);
  EXPECT_EQ(atAlice.getKeyID(), keyID);
  EXPECT_EQ(atBob.getKeyID(), keyID);
  EXPECT_EQ(bytesOf(atAlice).size(), 32u);
  EXPECT_EQ(bytesOf(atAlice), bytesOf(atBob));
  EXPECT_EQ(atAlice.usesLeftForEncryption(), 5);
  EXPECT_EQ(atBob.usesLeftForEncryption(), 5);
  // The owner's own messages were paid for when sent: one more for them.
  EXPECT_EQ(atAlice.usesLeftForDecryption(ALICE), 6);
  EXPECT_EQ(atBob.usesLeftForDecryption(BOB), 6);
  // The initiator's ephemeral private key is gone once used.
  EXPECT_FALSE(sides.alice.cache.hasEphemeralKeyPair(keyID));
  // The responder sends under the key only once Alice has used it: until
  // then Bob cannot know that she holds it.
  EXPECT_EQ(kova_test::errorOf<NoSuchElementException>(
                [&] { sides.bob.cache.getEphemeralSymKeyForEncryption(ALICE); }),
            "No valid EphemeralSymKeys found.");
  sides.bob.cache.useEphemeralSymKeyForDecryption(ALICE, keyID, "a payload's nonce");
  EXPECT_EQ(sides.bob.cache.getEphemeralSymKeyForEncryption(ALICE).usesLeftForEncryption(), 4);
}

// Pairs are made ahead (prepareNextPair, and by a responder once it has
// answered); each serves one handshake only, and the key agreed with it is
// the same on both sides.
TEST_F(HandshakeTest, APairMadeAheadServesOneHandshake) {
  std::set<std::string> publicKeys;
  for (int round = 0; round < 3; ++round) {
    sides.aliceEngine.prepareNextPair();
    sides.aliceEngine.prepareNextPair();  // keeps the pair already made
    const Values hs2 = sides.exchange(5);
    sides.aliceEngine.call(hs2, sides.bob.from());
    const std::string keyID = sides.hs1.getString("KEY_ID");
    publicKeys.insert(sides.hs1.getString("EC_KEY"));
    publicKeys.insert(hs2.getString("EC_KEY"));
    EXPECT_EQ(bytesOf(sides.alice.cache.getEphemeralSymKeyForDecryption(BOB, keyID)),
              bytesOf(sides.bob.cache.getEphemeralSymKeyForDecryption(ALICE, keyID)));
  }
  // None prepared: the handshake makes its own.
  publicKeys.insert(sides.aliceEngine.generateHS1(BOB, 5).getString("EC_KEY"));
  EXPECT_EQ(publicKeys.size(), 7u);
}

TEST_F(HandshakeTest, SignatureCoversTheExactStringAndAnOutsideVerifierAgrees) {
  const Values hs1 = sides.aliceEngine.generateHS1(BOB, 12);
  const std::string signedString = hs1.getString("ACTION") + hs1.getString("VERSION") +
                                   hs1.getString("EC_KEY") + hs1.getString("KEY_ID") +
                                   hs1.getString("KEY_VALIDITY");
  EXPECT_EQ(HandshakeSigner::generateHSConcatenatedString(hs1), signedString);
  const std::string script = R"PY(
import base64, sys
from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding
cert_b64, data, signature = sys.stdin.read().split("\n")[:3]
key = x509.load_der_x509_certificate(base64.b64decode(cert_b64)).public_key()
key.verify(base64.b64decode(signature), data.encode(),
           padding.PSS(mgf=padding.MGF1(hashes.SHA1()), salt_length=20), hashes.SHA1())
print("verified")
)PY";
  const std::string input =
      util::base64::encode(sides.alice.credentials.certificateChain().front().getEncoded()) + "\n" +
      signedString + "\n" + hs1.getString("SIGNATURE") + "\n";
  EXPECT_EQ(kova_test::runPython(script, input), "verified\n");
  EXPECT_TRUE(HandshakeSigner::verify(hs1, sides.alice.credentials.certificateChain().front()));
  EXPECT_FALSE(HandshakeSigner::verify(hs1, sides.bob.credentials.certificateChain().front()));
}

// Each HS1 is altered in one way and handed to Bob, who must store nothing,
// answer nothing and log why.
TEST_F(HandshakeTest, AlteredOrMalformedHandshakesAreDropped) {
  const KeyPair other = KeyAgreement::generateKeyPair();
  struct Case {
    const char* name;
    std::function<void(Values&, Values&)> alter;
    std::string logged;
  };
  const std::string badSignature = "Could not verify signature in handshake.";
  const std::string malformed = "Dropped malformed handshake. (";
  const std::vector<Case> cases = {
      {"validity altered", [](Values& m, Values&) { m["KEY_VALIDITY"] = "6"; }, badSignature},
      {"key altered",
       [&](Values& m, Values&) { m["EC_KEY"] = util::base64::encode(other.getPublicKey()); },
       badSignature},
      {"key ID altered", [](Values& m, Values&) { m["KEY_ID"] = "ZZZZZ"; }, badSignature},
      {"validity with a leading zero", [](Values& m, Values&) { m["KEY_VALIDITY"] = "05"; },
       malformed + "KEY_VALIDITY"},
      {"validity signed", [](Values& m, Values&) { m["KEY_VALIDITY"] = "+5"; },
       malformed + "KEY_VALIDITY"},
      {"validity above the ceiling", [](Values& m, Values&) { m["KEY_VALIDITY"] = "1000001"; },
       malformed + "KEY_VALIDITY"},
      {"validity not a text", [](Values& m, Values&) { m["KEY_VALIDITY"] = 5; },
       malformed + "KEY_VALIDITY"},
      {"key ID too short", [](Values& m, Values&) { m["KEY_ID"] = "abcd"; }, malformed + "KEY_ID"},
      {"key ID outside the alphabet", [](Values& m, Values&) { m["KEY_ID"] = "abcdx"; },
       malformed + "KEY_ID"},
      {"key not canonical Base64",
       [](Values& m, Values&) {
         std::string text = m.getString("EC_KEY");
         m["EC_KEY"] = text.substr(0, 40) + "\n" + text.substr(40);
       },
       malformed + "EC_KEY"},
      {"key not a P-256 key",
       [](Values& m, Values&) { m["EC_KEY"] = util::base64::encode(std::string(91, 'k')); },
       malformed + "EC_KEY"},
      {"no signature", [](Values& m, Values&) { m.removeMember("SIGNATURE"); },
       malformed + "SIGNATURE"},
      {"no sender", [](Values&, Values& meta) { meta.removeMember("from"); },
       malformed + "The handshake names no valid sender."},
      {"no version", [](Values& m, Values&) { m.removeMember("VERSION"); },
       "Missing handshake protocol version in handshake."},
      {"other version", [](Values& m, Values&) { m["VERSION"] = "0.3.0"; },
       "Mismatch in handshake protocol version (received handshake using protocol 0.3.0, "
       "expected 0.3.0-draft2)."},
      // The fuzzer's find: the log line encoded the value, and the encoder
      // refuses bytes that are not UTF-8, which threw out of call().
      {"version not text, not UTF-8",
       [](Values& m, Values&) {
         Values odd;
         odd["\xae\xb7"] = 1;
         m["VERSION"] = odd;
       },
       "Mismatch in handshake protocol version (received handshake using protocol (a value "
       "that is not valid UTF-8), expected 0.3.0-draft2)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Values hs1 = sides.aliceEngine.generateHS1(BOB, 5);
    Values metadata = sides.alice.from();
    c.alter(hs1, metadata);
    LogCapture capture;
    sides.bobEngine.call(hs1, metadata);
    EXPECT_TRUE(capture.contains(c.logged)) << capture.text();
    EXPECT_FALSE(sides.bob.cache.hasEphemeralSymKey(ALICE));
    EXPECT_TRUE(sides.bob.sent().empty());
  }
}

TEST_F(HandshakeTest, AnswerWithAnotherValidityIsRefused) {
  const Values hs1 = sides.aliceEngine.generateHS1(BOB, 5);
  Values altered = hs1;
  altered["KEY_VALIDITY"] = "7";
  const Values hs2 = sides.bobEngine.generateHS2(altered, sides.alice.from());
  LogCapture capture;
  sides.aliceEngine.call(hs2, sides.bob.from());
  EXPECT_TRUE(capture.contains("Different validity for ephemeral key pairs. (5 vs. 7)"));
  EXPECT_FALSE(sides.alice.cache.hasEphemeralSymKey(BOB));
  EXPECT_TRUE(sides.alice.cache.hasEphemeralKeyPair(hs1.getString("KEY_ID")));
}

TEST_F(HandshakeTest, RepeatedMessagesChangeNothing) {
  const Values hs1 = sides.aliceEngine.generateHS1(BOB, 5);
  sides.bobEngine.call(hs1, sides.alice.from());
  sides.aliceEngine.call(sides.bob.lastSent(), sides.bob.from());
  const std::string agreed = bytesOf(sides.alice.cache.getEphemeralSymKeyForEncryption(BOB));
  sides.alice.cache.useEphemeralSymKeyForEncryption(BOB);

  // Bob does not answer a key ID twice and keeps his key; a repeated HS2
  // finds nothing pending at Alice.
  LogCapture capture;
  sides.bobEngine.call(hs1, sides.alice.from());
  EXPECT_TRUE(capture.contains("Handshake " + hs1.getString("KEY_ID") + " from " + ALICE +
                               " was answered before; the repeat is ignored."));
  EXPECT_EQ(sides.bob.sent().size(), 1u);
  sides.aliceEngine.call(sides.bob.lastSent(), sides.bob.from());
  EXPECT_EQ(
      bytesOf(sides.bob.cache.getEphemeralSymKeyForDecryption(ALICE, hs1.getString("KEY_ID"))),
      agreed);
  const EphemeralSymKey atAlice = sides.alice.cache.getEphemeralSymKeyForEncryption(BOB);
  EXPECT_EQ(bytesOf(atAlice), agreed);
  EXPECT_EQ(atAlice.usesLeftForEncryption(), 4);
}

// Carol, a registered identity Alice knows, sees the key ID of Alice's HS1
// to Bob and answers it herself: the handshake stays Bob's to complete.
TEST_F(HandshakeTest, OnlyTheIdentityAskedMayAnswer) {
  const std::string carol = kova_test::sessionUid('c');
  Side carolSide(carol, 1);
  Handshakebox carolEngine(carolSide.credentials, carolSide.cache, carolSide.outbox);
  carolSide.cache.putCertificate(ALICE, sides.alice.credentials.certificateChain().front());
  sides.alice.cache.putCertificate(carol, carolSide.credentials.certificateChain().front());

  const Values hs1 = sides.aliceEngine.generateHS1(BOB, 5);
  const std::string keyID = hs1.getString("KEY_ID");
  const Values forged = carolEngine.generateHS2(hs1, sides.alice.from());
  LogCapture capture;
  sides.aliceEngine.call(forged, carolSide.from());
  EXPECT_TRUE(capture.contains("Handshake answer from " + carol +
                               " to a handshake with another identity ignored."))
      << capture.text();
  EXPECT_FALSE(sides.alice.cache.hasEphemeralSymKey(carol));
  EXPECT_TRUE(sides.alice.cache.hasEphemeralKeyPair(keyID));

  sides.bobEngine.call(hs1, sides.alice.from());
  sides.aliceEngine.call(sides.bob.lastSent(), sides.bob.from());
  EXPECT_TRUE(sides.alice.cache.hasEphemeralSymKey(BOB, keyID));
}

// Once the key is spent, Alice's old HS1 delivered to Bob again must not
// make him agree a key that only he holds and send under it.
TEST_F(HandshakeTest, ReplayedOldHS1AgreesNothing) {
  const Values hs1 = sides.aliceEngine.generateHS1(BOB, 1);
  const std::string keyID = hs1.getString("KEY_ID");
  sides.bobEngine.call(hs1, sides.alice.from());
  sides.aliceEngine.call(sides.bob.lastSent(), sides.bob.from());
  sides.bob.cache.useEphemeralSymKeyForDecryption(ALICE, keyID);  // Alice's one payload
  EXPECT_THROW(sides.bob.cache.getEphemeralSymKeyForDecryption(ALICE, keyID),
               CryptoCache::EphemeralSymKeyExpiredException);  // spent and removed

  sides.bobEngine.call(hs1, sides.alice.from());
  EXPECT_EQ(sides.bob.sent().size(), 1u);
  EXPECT_FALSE(sides.bob.cache.hasEphemeralSymKey(ALICE, keyID));
  EXPECT_THROW(sides.bob.cache.getEphemeralSymKeyForEncryption(ALICE), NoSuchElementException);
}

TEST_F(HandshakeTest, FilterAndUnknownSenders) {
  EXPECT_TRUE(sides.bobEngine.filter(Values::init("ACTION", "HS1"), Values()));
  EXPECT_TRUE(sides.bobEngine.filter(Values::init("ACTION", "HS2"), Values()));
  EXPECT_FALSE(sides.bobEngine.filter(Values::init("ACTION", "HS3"), Values()));
  EXPECT_FALSE(sides.bobEngine.filter(Values::init("CIPHER_TEXT", "x"), Values()));

  // A sender whose certificate Bob does not have.
  const std::string carol = kova_test::sessionUid('c');
  const Values hs1 = sides.aliceEngine.generateHS1(BOB, 5);
  LogCapture capture;
  sides.bobEngine.call(hs1, Values::init("from", carol));
  EXPECT_TRUE(capture.contains("Could not fetch certificate. (No such element.)"));

  EXPECT_EQ(kova_test::errorOf<IllegalArgumentException>(
                [&] { sides.aliceEngine.generateHS1(BOB, 1000001); }),
            "Key validity must be between 0 and 1000000.");
}

// Certificate exchange; the caches start empty.
class CertificateExchangeTest : public ::testing::Test {
 protected:
  // Alice's HS1 with its chain fields replaced by `chain` (Base64 texts by
  // index).
  Values hs1WithChain(const std::map<int, std::string>& chain) {
    Values hs1 = sides.aliceEngine.generateHS1(BOB, 3);
    for (int i = 0; i < 10; ++i) hs1.removeMember("CERT_CHAIN" + std::to_string(i));
    for (const auto& [index, text] : chain) hs1["CERT_CHAIN" + std::to_string(index)] = text;
    return hs1;
  }
  static std::string encoded(const Certificate& certificate) {
    return util::base64::encode(certificate.getEncoded());
  }

  Pair<CertificateExchangeHandshakebox> sides;
};

TEST_F(CertificateExchangeTest, ChainsTravelAndBothSidesAgree) {
  const Values hs2 = sides.exchange(4);
  EXPECT_EQ(sides.hs1.getString("SEND_SIGNING_CERT"), "SEND_SIGNING_CERT");
  EXPECT_EQ(sides.hs1.getString("CERT_CHAIN0"),
            encoded(sides.alice.credentials.certificateChain()[0]));
  EXPECT_EQ(hs2.getString("SEND_SIGNING_CERT"), "SEND_SIGNING_CERT");
  EXPECT_EQ(hs2.getString("CERT_CHAIN0"), encoded(sides.bob.credentials.certificateChain()[0]));
  EXPECT_EQ(hs2.getString("CERT_CHAIN1"), encoded(sides.bob.credentials.certificateChain()[1]));
  sides.aliceEngine.call(hs2, sides.bob.from());
  EXPECT_EQ(bytesOf(sides.alice.cache.getEphemeralSymKeyForEncryption(BOB)),
            bytesOf(sides.bob.cache.getEphemeralSymKeyForDecryption(
                ALICE, sides.hs1.getString("KEY_ID"))));
  // Received certificates are not kept.
  EXPECT_FALSE(sides.alice.cache.hasCertificate(BOB));
}

TEST_F(CertificateExchangeTest, ChainIsCollectedUpToTheFirstGap) {
  const auto& own = sides.alice.credentials.certificateChain();
  const std::string root = encoded(own[1]);
  // Index 3 is missing: index 4 (not a certificate at all) is never read.
  const Values gap = hs1WithChain({{0, encoded(own[0])}, {1, root}, {2, root}, {4, "garbage"}});
  EXPECT_EQ(sides.bobEngine.getCertificate(gap, sides.alice.from()).getEncoded(),
            own[0].getEncoded());
  const Values noGap = hs1WithChain({{0, encoded(own[0])}, {1, root}, {2, root}, {3, "garbage"}});
  EXPECT_THROW(sides.bobEngine.getCertificate(noGap, sides.alice.from()), CipherException);
}

TEST_F(CertificateExchangeTest, RefusedChains) {
  const auto& alice = sides.alice.credentials.certificateChain();
  const auto& bob = sides.bob.credentials.certificateChain();
  const kova_test::TestPki& pki = kova_test::TestPki::shared();
  const auto certificateOf = [&](const Values& message) {
    return kova_test::errorOf([&] { sides.bobEngine.getCertificate(message, sides.alice.from()); });
  };
  EXPECT_EQ(certificateOf(hs1WithChain({})), "No certificate found.");
  EXPECT_EQ(certificateOf(hs1WithChain({{0, encoded(Certificate(pki.strangerLeaf.der))},
                                        {1, encoded(Certificate(pki.strangerRoot.der))}})),
            "Certificate chain could not be validated.");
  // A valid chain of someone else than the sender.
  EXPECT_EQ(certificateOf(hs1WithChain({{0, encoded(bob[0])}, {1, encoded(bob[1])}})),
            "Certificate is not issued to " + ALICE + ".");
  EXPECT_EQ(certificateOf(hs1WithChain({{0, encoded(alice[0])}, {1, encoded(alice[1])}})),
            "<no exception>");

  // A certificate from the trusted authority for a name in the tag space
  // that wraps a UID is no UID's certificate, neither for that UID nor for
  // the name it was issued to.
  const std::string tagName = "#" + ALICE;
  const Certificate tagged(
      kova_test::issueCert(pki.root, {.commonName = tagName, .privateKey = kova_test::testRsaKey(2)})
          .der);
  EXPECT_FALSE(isIssuedTo(tagged, tagName));
  EXPECT_FALSE(isIssuedTo(tagged, ALICE));
  EXPECT_TRUE(isIssuedTo(alice[0], ALICE));
  EXPECT_EQ(certificateOf(hs1WithChain({{0, encoded(tagged)}, {1, encoded(alice[1])}})),
            "Certificate is not issued to " + ALICE + ".");
  EXPECT_EQ(kova_test::errorOf([&] {
              sides.bobEngine.getCertificate(
                  hs1WithChain({{0, encoded(tagged)}, {1, encoded(alice[1])}}),
                  Values::init("from", tagName));
            }),
            "The handshake names no valid sender.");

  LogCapture capture;
  sides.bobEngine.call(hs1WithChain({}), sides.alice.from());
  EXPECT_TRUE(capture.contains("Could not fetch certificate. (No certificate found.)"));
}

TEST_F(CertificateExchangeTest, WithoutAChainTheCachedCertificateServes) {
  // Alice holds Bob's certificate: her HS1 carries no chain and asks for
  // none; Bob checks it with the certificate he holds for her.
  sides.alice.cache.putCertificate(BOB, sides.bob.credentials.certificateChain()[0]);
  sides.bob.cache.putCertificate(ALICE, sides.alice.credentials.certificateChain()[0]);
  const Values hs2 = sides.exchange(2);
  EXPECT_FALSE(sides.hs1.containsKey("CERT_CHAIN0"));
  EXPECT_FALSE(hs2.containsKey("SEND_SIGNING_CERT"));
  EXPECT_FALSE(hs2.containsKey("CERT_CHAIN0"));
  sides.aliceEngine.call(hs2, sides.bob.from());
  EXPECT_TRUE(sides.alice.cache.hasEphemeralSymKey(BOB));
}

}  // namespace
}  // namespace orvex::cryptobox
