// The receive path against the reference servers, with the peer played by
// the test: it answers the handshake itself and decides the order in which
// payloads and the handshake's answer reach the service.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cryptobox/crypto_cache.h"
#include "cryptobox/handshakebox.h"
#include "integration/zizirazur_fixture.h"
#include "orvex/outbox.h"
#include "orvex/text.h"
#include "pki/credentials.h"
#include "pki/crypto_util.h"
#include "pki/key_agreement.h"
#include "pki/public_key_lookup.h"
#include "support/log_capture.h"

namespace kova_test {
namespace {

using namespace std::chrono_literals;
using orvex::PropertyStore;
using orvex::Values;
using namespace orvex::cryptobox;

class ZizirazurReceive : public ZizirazurTest {
 protected:
  void SetUp() override {
    ZizirazurTest::SetUp();
    alice = newUid();
    bob = newUid();
    // Bob registers once through the session layer; the test then plays
    // Bob with his stored identity.
    open(bob, "bob");
    bobCredentials.emplace(
        Credentials::load(bob, PASSWORD, PropertyStore::load(configFile("bob"))));
    bobEngine = std::make_unique<Handshakebox>(*bobCredentials, bobCache, unused);
  }

  // Sends `payload` to Alice as a put from Bob.
  void sendToAlice(RawLink& link, const Values& payload) {
    Values command = RawLink::putCommand(alice, payload, "seq" + std::to_string(++sequence));
    command["from"] = bob;
    link.send(command);
  }

  static Values sealed(const std::string& key, const Values& record) {
    Values payload;
    payload["CIPHER_TEXT"] =
        orvex::util::base64::encode(orvex::util::encrypt(key, orvex::util::json::encode(record)));
    payload["VERSION"] = "0.2.0";
    return payload;
  }

  std::string alice;
  std::string bob;
  std::optional<Credentials> bobCredentials;
  CryptoCache bobCache;
  orvex::outbox::Outbox unused;  // Bob's engine sends nothing itself
  std::unique_ptr<Handshakebox> bobEngine;
  int sequence = 0;
};

TEST_F(ZizirazurReceive, EarlyPayloadsWaitForTheirHandshakeAndUsesAreCounted) {
  Inbound received;
  LogCapture capture;
  auto a = open(alice, "alice", {.automaticRekeying = false});
  a->attachInbox(received.inbox());
  RawLink link(relay_->port());
  link.subscribe(bob);
  startAll({a.get()});

  const std::string keyID = a->shakeHands(bob, 2);
  Values hs1;
  while (auto record = link.receive(10s)) {
    if (record->record.getValues("payload", hs1) && hs1.containsKey("ACTION")) break;
  }
  ASSERT_EQ(hs1.getString("ACTION"), "HS1");
  EXPECT_EQ(hs1.getString("KEY_ID"), keyID);
  const Values hs2 = bobEngine->generateHS2(hs1, Values::init("from", alice));
  EphemeralSymKey agreed = bobCache.getEphemeralSymKeyForDecryption(alice, keyID);
  const std::string key = agreed.useKeyForEncryption();
  ASSERT_EQ(key.size(), 32u);

  // The payload goes out before the answer that agrees its key.
  Values one = sealed(key, text("one"));
  one["KEY_ID"] = keyID;
  sendToAlice(link, one);
  sendToAlice(link, hs2);
  ASSERT_TRUE(received.await(1));

  // A payload altered on the way is dropped without costing a use.
  Values altered = sealed(key, text("altered"));
  std::string cipher = orvex::util::base64::decode(altered.getString("CIPHER_TEXT"));
  cipher[40] = static_cast<char>(cipher[40] ^ 0x01);
  altered["CIPHER_TEXT"] = orvex::util::base64::encode(cipher);
  altered["KEY_ID"] = keyID;
  sendToAlice(link, altered);
  ASSERT_TRUE(awaitLogged(capture, "Dropped encrypted payload from " + bob +
                                       ": HashVerificationFilter: message hash or MAC not valid"));
  Values two = sealed(key, text("two"));
  two["KEY_ID"] = keyID;
  sendToAlice(link, two);
  ASSERT_TRUE(received.await(2));

  // Validity 2: both uses are gone.
  Values three = sealed(key, text("three"));
  three["KEY_ID"] = keyID;
  sendToAlice(link, three);
  EXPECT_TRUE(awaitLogged(
      capture, "Dropped encrypted payload from " + bob + ": Ephemeral symkey has expired."));

  // A long-term payload made from the wire description: the ECDH secret of
  // Bob's long-term private key and Alice's long-term public key.
  const std::string aliceKey = lookup().fetch(alice).getKey();
  Values four = sealed(
      KeyAgreement::doKeyAgreement(aliceKey, bobCredentials->cryptoKeyPair().getPrivateKey()),
      text("four"));
  four["LONG_TERM_KEY"] = "LONG_TERM_KEY";
  sendToAlice(link, four);
  ASSERT_TRUE(received.await(3));

  EXPECT_EQ(received.texts(), (std::vector<std::string>{"one", "two", "four"}));
  for (const Values& metadata : received.metadata()) EXPECT_EQ(metadata.getString("from"), bob);
}

}  // namespace
}  // namespace kova_test
