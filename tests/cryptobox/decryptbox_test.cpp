/*
 * Tests Bob's Decryptbox receive path. Helpers seal records under the fixed SESSION_KEY or under a
 * secret agreed from Alice's and Bob's key pairs. Each message then goes through filter and call,
 * and results are read from the Received collector, which a Notifier inbox feeds, and from lines
 * that LogCapture catches. The tests cover the text of each logged drop, payloads that wait for
 * their key to reach the cache, use counting on session keys, refusal of replayed and reflected
 * payloads, and the bounds on waits, workers and queue length. Tests that count results after the
 * workers finish call stop first.
 */
#include "cryptobox/decryptbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "orvex/text.h"
#include "pki/crypto_util.h"
#include "pki/key_agreement.h"
#include "session_test_util.h"
#include "support/log_capture.h"

namespace orvex::cryptobox {
namespace {

using namespace std::chrono_literals;
using kova_test::LogCapture;
using kova_test::logged;

const std::string ALICE = kova_test::sessionUid('a');
const std::string BOB = kova_test::sessionUid('b');
// Every underSessionKey payload is sealed with these 32 bytes, so any EphemeralSymKey built from
// them under the payload's key ID opens it.
const std::string SESSION_KEY(32, 'k');

// The record shape the box delivers; texts() reads the "text" member back out.
Values record(const std::string& text) { return Values::init("text", text); }

// Encrypts the plaintext with util::encrypt and stores it Base64-encoded in CIPHER_TEXT, with
// VERSION 0.2.0, the version the drop log names as expected. It sets neither KEY_ID nor the
// long-term marker, so callers add one.
Values sealedFor(const std::string& key, const std::string& plaintext) {
  Values message;
  message["CIPHER_TEXT"] = util::base64::encode(util::encrypt(key, plaintext));
  message["VERSION"] = "0.2.0";
  return message;
}

// The key ID need not be in the cache, which lets tests deliver a payload before its key exists.
Values underSessionKey(const std::string& keyID, const Values& content) {
  Values message = sealedFor(SESSION_KEY, util::json::encode(content));
  message["KEY_ID"] = keyID;
  return message;
}

// Bob's receive path; payloads come from Alice unless a test says otherwise.
class DecryptboxTest : public ::testing::Test {
 protected:
  // limit, workers and queued go straight to the Decryptbox; LimitedDecryptboxTest shrinks them to
  // 50ms, 1 and 1. The box uses bob, notifier and cache, which are declared before it and so are
  // built first.
  explicit DecryptboxTest(std::chrono::milliseconds limit = 10s, std::size_t workers = 8,
                          std::size_t queued = 16)
      : box(bob.getPrivateKey(), notifier, cache, limit, workers, queued) {
    // Each payload the box hands to the notifier is kept with its metadata in received, which
    // tests wait on.
    notifier.addInbox(outbox::Inbox([this](const Values& payload, const Values& metadata) {
      received.add(payload, metadata);
    }));
  }
  // The destructor body runs before any member is destroyed, so the workers stop while received,
  // cache and capture still exist.
  ~DecryptboxTest() override { stop(); }

  // Closes the cache and joins the workers: every drop is logged after.
  void stop() {
    // The cache closes before the box. After stop, the close test expects a waiting worker's "The
    // session layer is closed." drop within 5s.
    cache.close();
    box.close();
  }
  // Metadata holds from (ALICE by default) and to BOB. filter must accept the message, or the
  // ASSERT fails and ends deliver early. call may leave the opening to a worker, so results come
  // later through received or awaited log lines.
  void deliver(const Values& message, const std::string& from = ALICE) {
    Values metadata = Values::init("from", from);
    metadata["to"] = BOB;
    ASSERT_TRUE(box.filter(message, metadata));
    box.call(message, metadata);
  }
  // The secret comes from Bob's public key and Alice's private key. Bob opens such a payload only
  // once Alice's public long-term key is in his cache.
  Values longTerm(const Values& content) {
    const std::string secret =
        KeyAgreement::doKeyAgreement(bob.getPublicKey(), alice.getPrivateKey());
    Values message = sealedFor(secret, util::json::encode(content));
    message["LONG_TERM_KEY"] = "LONG_TERM_KEY";
    return message;
  }
  // Waits for count deliveries, checks that each came from ALICE and returns their texts in
  // delivery order. Parallel workers can vary that order, so callers sort where needed.
  std::vector<std::string> texts(std::size_t count) {
    std::vector<std::string> out;
    for (const auto& [payload, metadata] : received.wait(count)) {
      EXPECT_EQ(metadata.getString("from"), ALICE);
      out.push_back(payload.getString("text"));
    }
    return out;
  }

  const KeyPair alice = KeyAgreement::generateKeyPair();
  const KeyPair bob = KeyAgreement::generateKeyPair();
  LogCapture capture;  // before the box: its workers log until it is gone
  outbox::Notifier notifier;
  CryptoCache cache;
  kova_test::Received received;
  // Declared last, the box is built after and destroyed before every other member.
  Decryptbox box;
};

TEST_F(DecryptboxTest, DispatchAndTheDropsItLogs) {
  // An HS1 message is refused by filter, so it never reaches call.
  EXPECT_FALSE(box.filter(Values::init("ACTION", "HS1"), Values()));

  // Each malformed message below passes filter and is dropped inside the box. The checks after the
  // deliveries match one log line to each.
  Values noVersion = underSessionKey("AAAAA", record("x"));
  noVersion.removeMember("VERSION");
  deliver(noVersion);
  Values oldVersion = underSessionKey("AAAAA", record("x"));
  oldVersion["VERSION"] = "0.1.0";
  deliver(oldVersion);
  // A version the log line cannot show as JSON (a member name that is not
  // UTF-8, which the encoder refuses) is dropped like any other.
  Values oddVersion = underSessionKey("AAAAA", record("x"));
  oddVersion["VERSION"] = Values();
  oddVersion["VERSION"]["\xae\xb7"] = 1;
  deliver(oddVersion);
  Values unmarked = underSessionKey("AAAAA", record("x"));
  unmarked.removeMember("KEY_ID");
  deliver(unmarked);
  // "alice" is not a session UID, so the drop names no valid sender.
  deliver(underSessionKey("AAAAA", record("x")), "alice");
  Values notCanonical = underSessionKey("AAAAA", record("x"));
  // A trailing newline makes CIPHER_TEXT fail the canonical Base64 check.
  notCanonical["CIPHER_TEXT"] = notCanonical.getString("CIPHER_TEXT") + "\n";
  deliver(notCanonical);
  // "AAxAA" is refused as a key ID, while "AAAAA" is accepted throughout these tests.
  deliver(underSessionKey("AAxAA", record("x")));

  // These checks use logged, not awaitLogged, so each drop must already be logged when call
  // returns.
  EXPECT_TRUE(logged(capture, "Missing decrypt protocol version in payload."));
  EXPECT_TRUE(logged(capture,
                     "Mismatch in decrypt protocol version. (Received encrypted message using "
                     "protocol 0.1.0, expected 0.2.0.)"));
  EXPECT_TRUE(logged(capture,
                     "Mismatch in decrypt protocol version. (Received encrypted message using "
                     "protocol (a value that is not valid UTF-8), expected 0.2.0.)"));
  EXPECT_TRUE(logged(capture, "Dropped encrypted payload from " + ALICE +
                                  ": it names neither a session key nor the long-term keys."));
  EXPECT_TRUE(logged(
      capture, "Dropped encrypted payload from (no valid sender): it names no valid sender."));
  EXPECT_TRUE(logged(capture, "CIPHER_TEXT is not canonical Base64."));
  EXPECT_TRUE(logged(capture, "KEY_ID is not a key ID."));
  EXPECT_EQ(received.size(), 0u);
}

// The KEY_ID names no cached key, yet the payload opens through the long-term path because Alice's
// key is cached.
TEST_F(DecryptboxTest, LongTermMarkerWinsOverAKeyID) {
  cache.putPublicLongtermEncryptionKey(ALICE, alice.getPublicKey());
  Values both = longTerm(record("long term"));
  both["KEY_ID"] = "AAAAA";  // no such session key
  deliver(both);
  EXPECT_EQ(texts(1), std::vector<std::string>{"long term"});
}

TEST_F(DecryptboxTest, PayloadBeforeItsKeyIsDeliveredOnceTheKeyArrives) {
  // No key AAAAA is cached yet, so this payload waits rather than being dropped.
  deliver(underSessionKey("AAAAA", record("early")));
  // Alice's long-term key arrives later too.
  deliver(longTerm(record("long term")));
  // Nothing opens within 100ms, so both payloads are still held.
  EXPECT_EQ(received.wait(1, 100ms).size(), 0u);
  // Validity 4 with owner BOB. The cached key lets the early payload open.
  cache.putEphemeralSymKey(ALICE, EphemeralSymKey(SESSION_KEY, 4, "AAAAA", BOB));
  cache.putPublicLongtermEncryptionKey(ALICE, alice.getPublicKey());
  std::vector<std::string> got = texts(2);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"early", "long term"}));
  // Opening "early" took one of 4 uses, leaving 3; the long-term payload took none.
  EXPECT_EQ(cache.getEphemeralSymKeyForEncryption(ALICE).usesLeftForEncryption(), 3);
}

TEST_F(DecryptboxTest, AKeyOfValidityTwoOpensTwoPayloads) {
  cache.putEphemeralSymKey(ALICE, EphemeralSymKey(SESSION_KEY, 2, "AAAAA", BOB));
  // A forged payload under the key costs no use.
  Values forged = underSessionKey("AAAAA", record("forged"));
  std::string cipher = util::base64::decode(forged.getString("CIPHER_TEXT"));
  // Flipping the low bit of byte 40 makes the authentication check refuse the ciphertext.
  cipher[40] ^= 1;
  forged["CIPHER_TEXT"] = util::base64::encode(cipher);
  deliver(forged);
  // Workers open payloads in parallel: the forged one is refused before
  // the genuine ones come, so that it is refused for its tag, not for a key
  // that they used up.
  EXPECT_TRUE(kova_test::awaitLogged(capture, "Dropped encrypted payload from " + ALICE +
                                                  ": HashVerificationFilter: message hash or "
                                                  "MAC not valid"));
  deliver(underSessionKey("AAAAA", record("one")));
  deliver(underSessionKey("AAAAA", record("two")));
  // The two genuine payloads use up the key's validity of 2.
  EXPECT_EQ(texts(2).size(), 2u);
  // A third payload finds the key used up and is dropped as expired.
  deliver(underSessionKey("AAAAA", record("three")));
  EXPECT_TRUE(kova_test::awaitLogged(
      capture, "Dropped encrypted payload from " + ALICE + ": Ephemeral symkey has expired."));
  stop();
  EXPECT_EQ(received.size(), 2u);
  // The used-up key is gone from the cache.
  EXPECT_FALSE(cache.hasEphemeralSymKey(ALICE, "AAAAA"));
}

// A payload delivered to Bob again (by the service, or by whoever replays
// it) opens once, under a session key or the long-term keys.
TEST_F(DecryptboxTest, ReplayedPayloadsAreDeliveredOnce) {
  cache.putEphemeralSymKey(ALICE, EphemeralSymKey(SESSION_KEY, 5, "AAAAA", BOB));
  cache.putPublicLongtermEncryptionKey(ALICE, alice.getPublicKey());
  const Values session = underSessionKey("AAAAA", record("session"));
  const Values longTermPayload = longTerm(record("long term"));
  deliver(session);
  deliver(longTermPayload);
  ASSERT_EQ(texts(2).size(), 2u);
  deliver(session);
  deliver(longTermPayload);
  // The count 2 waits for one replay drop per path, session and long-term.
  EXPECT_TRUE(kova_test::awaitLogged(
      capture, "Dropped encrypted payload from " + ALICE + ": The payload was delivered before",
      2));
  stop();
  EXPECT_EQ(received.size(), 2u);
  // Only the first session delivery took a use: 5 becomes 4. The replay took none.
  EXPECT_EQ(cache.getEphemeralSymKeyForEncryption(ALICE).usesLeftForEncryption(), 4);
}

// Both ends hold the same key (session or long-term): Bob's own payloads to
// Alice, sent back by her, would open as hers.
TEST_F(DecryptboxTest, ReflectedPayloadsAreDropped) {
  cache.putEphemeralSymKey(ALICE, EphemeralSymKey(SESSION_KEY, 5, "AAAAA", BOB));
  cache.putPublicLongtermEncryptionKey(ALICE, alice.getPublicKey());
  const auto fingerprint = [](const Values& message) {
    // The fingerprint is taken over the decoded ciphertext bytes, so it matches what the box
    // computes for the same message.
    return CryptoCache::fingerprintOf(util::base64::decode(message.getString("CIPHER_TEXT")));
  };
  const Values mine = underSessionKey("AAAAA", record("mine"));
  // Recording these fingerprints as Bob's own makes the box refuse both messages when they arrive
  // from Alice.
  cache.rememberSealed(ALICE, "AAAAA", fingerprint(mine));
  const Values mineLongTerm = longTerm(record("mine, long term"));
  cache.rememberLongTermSealed(ALICE, fingerprint(mineLongTerm));
  deliver(mine);
  deliver(mineLongTerm);
  EXPECT_TRUE(kova_test::awaitLogged(
      capture,
      "Dropped encrypted payload from " + ALICE + ": The payload is one this identity sent", 2));
  // Different plaintext gives a different fingerprint, so Alice's own payload still opens.
  deliver(underSessionKey("AAAAA", record("hers")));
  EXPECT_EQ(texts(1), std::vector<std::string>{"hers"});
  stop();
  EXPECT_EQ(received.size(), 1u);
}

TEST_F(DecryptboxTest, OwnPayloadTakesNoUse) {
  // Validity 0, but for its owner BOB a key allows one more decryption (see the ephemeral key
  // tests), so Bob's own payload opens.
  cache.putEphemeralSymKey(BOB, EphemeralSymKey(SESSION_KEY, 0, "AAAAA", BOB));
  deliver(underSessionKey("AAAAA", record("to myself")), BOB);
  const auto got = received.wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first.getString("text"), "to myself");
  EXPECT_EQ(got[0].second.getString("from"), BOB);
}

TEST_F(DecryptboxTest, PlaintextThatIsNoRecordStaysOutOfTheLog) {
  cache.putEphemeralSymKey(ALICE, EphemeralSymKey(SESSION_KEY, 5, "AAAAA", BOB));
  // Valid JSON, but an array, not a record.
  Values notARecord = sealedFor(SESSION_KEY, "[\"secret words\"]");
  notARecord["KEY_ID"] = "AAAAA";
  deliver(notARecord);
  Values notJson = sealedFor(SESSION_KEY, "{secret words");
  notJson["KEY_ID"] = "AAAAA";
  deliver(notJson);
  // Both payloads produce the same drop line, and that line quotes none of the plaintext.
  EXPECT_TRUE(kova_test::awaitLogged(capture, "the opened payload is not a record.", 2));
  stop();
  EXPECT_EQ(kova_test::loggedText(capture).find("secret"), std::string::npos);
  EXPECT_EQ(received.size(), 0u);
}

class LimitedDecryptboxTest : public DecryptboxTest {
 protected:
  // 50ms waits, one worker and a queue of one.
  LimitedDecryptboxTest() : DecryptboxTest(50ms, 1, 1) {}
};

TEST_F(LimitedDecryptboxTest, WaitsAreBoundedAndSoAreWorkers) {
  const std::string timedOut = "Dropped encrypted payload from " + ALICE + ": Handshake timed out.";
  // The single worker takes this payload and waits up to 50ms for key AAAAA.
  deliver(underSessionKey("AAAAA", record("waits")));  // runs and waits
  // Fills the one queue slot.
  deliver(underSessionKey("BBBBB", record("queued")));
  // The queue is full, so this one is dropped at call time, as the plain logged check shows.
  deliver(underSessionKey("CCCCC", record("overflow")));
  EXPECT_TRUE(logged(capture, "Dropped encrypted payload from " + ALICE +
                                  ": too many payloads are waiting to be opened."));
  // The running and the queued payload each time out after 50ms.
  EXPECT_TRUE(kova_test::awaitLogged(capture, timedOut, 2));
  deliver(longTerm(record("no key")));  // Alice's long-term key never arrives
  EXPECT_TRUE(kova_test::awaitLogged(capture, timedOut, 3));
  stop();
  EXPECT_EQ(received.size(), 0u);
  // Timed-out waits leave no session or long-term key for Alice in the cache.
  EXPECT_FALSE(cache.hasEphemeralSymKey(ALICE));  // the waits left nothing behind
  EXPECT_FALSE(cache.hasPublicLongtermEncryptionKey(ALICE));
}

TEST_F(DecryptboxTest, CloseWakesWaitingWorkersAndDropsQueuedPayloads) {
  // A worker waits here for key AAAAA for up to the 10s limit.
  deliver(underSessionKey("AAAAA", record("waits")));
  const auto started = std::chrono::steady_clock::now();
  stop();
  // stop must end that wait instead of sitting out the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(logged(capture,
                     "Dropped encrypted payload from " + ALICE + ": The session layer is closed."));
  // After close, call drops at once with the lower-case message.
  deliver(underSessionKey("AAAAA", record("late")));
  EXPECT_TRUE(logged(capture,
                     "Dropped encrypted payload from " + ALICE + ": the session layer is closed."));
}

}  // namespace
}  // namespace orvex::cryptobox
