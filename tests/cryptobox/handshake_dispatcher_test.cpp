#include "cryptobox/handshake_dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cryptobox/decryptbox.h"
#include "engine_rig.h"
#include "orvex/notifier.h"
#include "orvex/text.h"
#include "pki/crypto_util.h"
#include "pki/key_agreement.h"

namespace orvex::cryptobox {
namespace {

using namespace std::chrono_literals;
using kova_test::Side;

const std::string ALICE = kova_test::sessionUid('a');
const std::string BOB = kova_test::sessionUid('b');
const std::string CAROL = kova_test::sessionUid('c');
const std::string MALLORY = kova_test::sessionUid('m');

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Bob's message client delivers (on one thread, as its delivery thread
// does) a flood of HS1s from Mallory, registered like everyone: 3000 copies
// of one and 40 distinct ones. Then Carol's HS1 and Alice's payload under a
// key she holds with Bob. Neither waits for Mallory's handshakes, whose
// cost to Bob stays bounded.
TEST(HandshakeDispatcher, OnePeersFloodHoldsNobodyElseUp) {
  Side bob(BOB, 3);
  Side mallory(MALLORY, 1);
  Side carol(CAROL, 2);
  Handshakebox bobEngine(bob.credentials, bob.cache, bob.outbox);
  Handshakebox malloryEngine(mallory.credentials, mallory.cache, mallory.outbox);
  Handshakebox carolEngine(carol.credentials, carol.cache, carol.outbox);
  bob.cache.putCertificate(MALLORY, mallory.credentials.certificateChain().front());
  bob.cache.putCertificate(CAROL, carol.credentials.certificateChain().front());

  const Values copied = malloryEngine.generateHS1(BOB, 3);
  std::vector<Values> distinct;
  for (int i = 0; i < 40; ++i) distinct.push_back(malloryEngine.generateHS1(BOB, 3));
  const Values carolHS1 = carolEngine.generateHS1(BOB, 3);

  const std::string secret(32, 'k');
  bob.cache.putEphemeralSymKey(ALICE, EphemeralSymKey(secret, 5, "AAAAA", BOB));
  Values payload;
  payload["CIPHER_TEXT"] =
      util::base64::encode(util::encrypt(secret, util::json::encode(Values::init("text", "hi"))));
  payload["VERSION"] = "0.2.0";
  payload["KEY_ID"] = "AAAAA";

  outbox::Notifier delivered;  // to Bob's application
  kova_test::Received received;
  delivered.addInbox(outbox::Inbox(
      [&](const Values& record, const Values& metadata) { received.add(record, metadata); }));
  Decryptbox receiver(KeyAgreement::generateKeyPair().getPrivateKey(), delivered, bob.cache, 30s);
  HandshakeDispatcher dispatcher(bobEngine);
  outbox::Notifier incoming;  // what Bob's message client delivers to
  incoming.addInbox(dispatcher.inbox(), dispatcher.filter());
  incoming.addInbox(receiver.inbox(), receiver.filter());

  const auto answeredTo = [&](const std::string& uid) {
    std::size_t count = 0;
    for (const auto& [to, message] : bob.sent()) count += to == uid ? 1 : 0;
    return count;
  };
  std::size_t mostPending = 0;
  for (int i = 0; i < 3000; ++i) {
    incoming.notify(copied, mallory.from());
    mostPending = std::max(mostPending, dispatcher.pending(MALLORY));
  }
  for (const Values& hs1 : distinct) {
    incoming.notify(hs1, mallory.from());
    mostPending = std::max(mostPending, dispatcher.pending(MALLORY));
  }
  incoming.notify(carolHS1, carol.from());
  Values fromAlice = Values::init("from", ALICE);
  fromAlice["to"] = BOB;
  incoming.notify(payload, fromAlice);
  // The delivering thread did not answer the flood itself.
  ASSERT_EQ(received.wait(1, 60s).size(), 1u);
  EXPECT_LT(answeredTo(MALLORY), distinct.size() / 2);
  EXPECT_LE(mostPending, HandshakeDispatcher::PER_PEER);

  ASSERT_TRUE(eventually([&] { return answeredTo(CAROL) == 1; }));
  ASSERT_TRUE(eventually([&] { return dispatcher.pending() == 0; }));
  std::size_t copiesAnswered = 0;
  for (const auto& [to, message] : bob.sent()) {
    if (message.getString("KEY_ID") == copied.getString("KEY_ID")) ++copiesAnswered;
  }
  EXPECT_EQ(copiesAnswered, 1u);  // a key ID is answered once
  EXPECT_LE(bob.cache.sessionKeyCount(MALLORY), CryptoCache::MAX_SESSION_KEYS_PER_PEER);
  dispatcher.close();
  bob.cache.close();
  receiver.close();
}

}  // namespace
}  // namespace orvex::cryptobox
