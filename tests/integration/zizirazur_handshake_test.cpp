// The handshake engine and the key-server cache of the session layer
// against the reference key server and message service.

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>
#include <memory>
#include <string>

#include "cryptobox/handshakebox.h"
#include "cryptobox/public_key_lookup_crypto_cache.h"
#include "core/log_text.h"
#include "integration/flaky_proxy.h"
#include "integration/zizirazur_fixture.h"
#include "orvex/log.h"
#include "orvex/outbox.h"
#include "pki/credentials.h"
#include "pki/public_key_lookup.h"
#include "support/errors.h"
#include "support/log_capture.h"

namespace kova_test {
namespace {

using namespace std::chrono_literals;
using orvex::PropertyStore;
using orvex::Values;
using namespace orvex::cryptobox;

// One side: a registered identity with its key-server cache, handshake
// engine and message client bound to its UID.
struct Endpoint {
  Endpoint(const std::string& uid, const std::string& config, unsigned short port)
      : settings(PropertyStore::load(config)),
        credentials(Credentials::load(uid, ZizirazurTest::PASSWORD, settings)),
        cache(-1, PublicKeyLookup(settings)),
        outbox(std::make_unique<orvex::outbox::Outbox>()),
        engine(credentials, cache, *outbox) {
    Values options;
    options["host"] = "127.0.0.1";
    options["port"] = static_cast<int>(port);
    outbox->setAPIKeys(KEYS_A.publicKey, KEYS_A.privateKey, options);
    outbox->attachInbox(engine.inbox(), engine.filter());
    outbox->startWithUID(uid);
  }
  // The message client goes first: it joins the thread that delivers to
  // the engine.
  ~Endpoint() { outbox.reset(); }

  PropertyStore settings;
  Credentials credentials;
  PublicKeyLookupCryptoCache cache;
  std::unique_ptr<orvex::outbox::Outbox> outbox;
  Handshakebox engine;
};

class ZizirazurHandshake : public ZizirazurTest {
 protected:
  // Registers `uid` through the session layer and returns its settings file.
  std::string registered(const std::string& uid, const std::string& name) {
    open(uid, name);
    return configFile(name);
  }
};

TEST_F(ZizirazurHandshake, BothSidesHoldTheSameKey) {
  const std::string alice = newUid();
  const std::string bob = newUid();
  const std::string aliceConfig = registered(alice, "alice");
  const std::string bobConfig = registered(bob, "bob");
  LogCapture capture;
  auto a = std::make_unique<Endpoint>(alice, aliceConfig, relay_->port());
  auto b = std::make_unique<Endpoint>(bob, bobConfig, relay_->port());
  ASSERT_TRUE(awaitLogged(capture, "Message service connected.", 2));

  const Values hs1 = a->engine.generateHS1(bob, 7);
  const std::string keyID = hs1.getString("KEY_ID");
  a->outbox->put(bob, hs1);
  EphemeralSymKey atAlice =
      a->cache.waitForEphemeralSymKeyForEncryption(bob, keyID, Deadline::after(15s));
  EphemeralSymKey atBob =
      b->cache.waitForEphemeralSymKeyForDecryption(alice, keyID, Deadline::after(15s));
  EXPECT_EQ(atAlice.getKeyID(), keyID);
  EXPECT_EQ(atBob.getKeyID(), keyID);
  EXPECT_EQ(atAlice.usesLeftForEncryption(), 7);
  EXPECT_EQ(atBob.usesLeftForEncryption(), 7);
  EXPECT_EQ(atAlice.usesLeftForDecryption(alice), 8);  // owner: Alice
  EXPECT_EQ(atBob.usesLeftForDecryption(bob), 8);      // owner: Bob
  const std::string secret = atAlice.useKeyForEncryption();
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(secret, atBob.useKeyForEncryption());
  // Each side fetched the other's certificate from the key server.
  EXPECT_TRUE(a->cache.hasCertificate(bob));
  EXPECT_TRUE(b->cache.hasCertificate(alice));
  b.reset();
  a.reset();
}

// Threads that need the same peer at the same moment share one lookup, so a
// burst of first messages from one sender costs the key server one request.
TEST_F(ZizirazurHandshake, KeyServerCacheSharesOneLookupPerUid) {
  const std::string alice = newUid();
  registered(alice, "alice");
  const FlakyProxy counter(server_->port(), 1, std::numeric_limits<std::size_t>::max(),
                           std::numeric_limits<std::size_t>::max());
  const std::string address = "https://127.0.0.1:" + std::to_string(counter.port());
  PublicKeyLookupCryptoCache cache(-1, PublicKeyLookup(address, API_KEY, trustStore()), 0ms);
  constexpr int THREADS = 8;
  std::atomic<int> ready{0};
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&] {
      ++ready;
      while (ready.load() < THREADS) std::this_thread::yield();
      if (cache.hasCertificate(alice)) ++found;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(found.load(), THREADS);
  EXPECT_EQ(counter.links(), 1);
}

TEST_F(ZizirazurHandshake, KeyServerCacheLooksUpOnceAndPausesAfterAFailure) {
  const std::string alice = newUid();
  const std::string stranger = newUid();
  registered(alice, "alice");
  PublicKeyLookupCryptoCache cache(-1, lookup(), 60s);
  PublicKeyLookupCryptoCache eager(-1, lookup(), 0ms);

  // One lookup fills the key and the certificate.
  EXPECT_TRUE(cache.hasPublicLongtermEncryptionKey(alice));

  // A UID the server does not know: not available, and said so. Once it
  // registers, a cache without a pause finds it; one that just failed on it
  // waits.
  EXPECT_FALSE(cache.hasPublicLongtermEncryptionKey(stranger));
  EXPECT_EQ(errorOf<orvex::UnknownUserException>([&] { cache.getCertificate(stranger); }),
            "The key server knows no user " + stranger + ".");
  EXPECT_FALSE(eager.hasCertificate(stranger));
  open(stranger, "stranger");
  EXPECT_FALSE(cache.hasCertificate(stranger));
  EXPECT_TRUE(eager.hasCertificate(stranger));

  // With the server gone, what was fetched is still there, and a failed
  // exchange names its cause.
  const std::string certificate = lookup().fetch(alice).getCertificate().getEncoded();
  server_.reset();
  EXPECT_TRUE(cache.hasCertificate(alice));
  EXPECT_EQ(cache.getCertificate(alice).getEncoded(), certificate);
  for (const std::string& error :
       {errorOf<orvex::KeyServerUnreachableException>(
            [&] { cache.getPublicLongtermEncryptionKey(newUid()); }),
        errorOf<orvex::KeyServerUnreachableException>(
            [&] { cache.publicLongtermEncryptionKeyFor(newUid(), Deadline::never()); })}) {
    EXPECT_EQ(error.rfind("The key server at https://", 0), 0u) << error;
    EXPECT_NE(error.find("cannot be reached: Connect failed"), std::string::npos) << error;
  }
}

// Mallory, a registered user, floods Bob with 2000 copies of one signed HS1
// and 20 distinct ones. Bob answers the copied key ID once, keeps at most 16
// keys for Mallory, and still agrees a key with Alice and opens her payload.
TEST_F(ZizirazurHandshake, OnePeersHandshakeFloodIsAnsweredOnceAndHoldsNobodyUp) {
  const std::string alice = newUid();
  const std::string bob = newUid();
  const std::string mallory = newUid();
  const std::string malloryConfig = registered(mallory, "mallory");
  auto a = open(alice, "alice");
  auto b = open(bob, "bob");
  Inbound atBob;
  b->attachInbox(atBob.inbox());
  RawLink seenByMallory(relay_->port());
  seenByMallory.subscribe(mallory);
  startAll({a.get(), b.get()});
  LogCapture capture;
  auto m = std::make_unique<Endpoint>(mallory, malloryConfig, relay_->port());
  ASSERT_TRUE(awaitLogged(capture, "Message service connected."));

  const Values copied = m->engine.generateHS1(bob, 3);
  for (int i = 0; i < 2000; ++i) m->outbox->put(bob, copied);
  for (int i = 0; i < 20; ++i) m->outbox->put(bob, m->engine.generateHS1(bob, 3));
  Errors errors;
  a->put(bob, text("while Mallory floods"), Values(), orvex::outbox::Inbox::NO_INBOX,
         errors.callback());
  ASSERT_TRUE(atBob.await(1, 120s));
  EXPECT_EQ(atBob.texts(), std::vector<std::string>{"while Mallory floods"});

  // What Bob sent Mallory, until he falls silent.
  std::size_t answers = 0;
  std::size_t copiesAnswered = 0;
  for (const RawLink::Received& received : seenByMallory.receiveAll(3s)) {
    Values hs2;
    if (!received.record.getValues("payload", hs2) || !hs2.containsKey("ACTION")) continue;
    ++answers;
    if (hs2.getString("KEY_ID") == copied.getString("KEY_ID")) ++copiesAnswered;
  }
  EXPECT_EQ(copiesAnswered, 1u);
  EXPECT_LE(answers, 21u);
  EXPECT_TRUE(errors.messages().empty());
  m.reset();
}

// A "from" is whatever a peer's link claims; one that is not a UID never
// reaches the key server, and no log line shows it raw.
TEST_F(ZizirazurHandshake, KeyServerCacheRefusesWhatIsNotAUID) {
  PublicKeyLookupCryptoCache cache(-1, lookup(), 0ms);
  const std::string forged = "~\nKey server lookup of ~admin ok.\x1b[2J!!!!";
  ASSERT_EQ(forged.size(), 41u);
  for (const std::string& from : {forged, std::string("#name"), "~" + std::string(39, 'a') + "/"}) {
    SCOPED_TRACE(from);
    LogCapture capture;
    orvex::Log::color_codes = false;  // restored with the capture
    EXPECT_FALSE(cache.hasCertificate(from));
    EXPECT_EQ(errorOf<orvex::NoSuchElementException>([&] { cache.getCertificate(from); }),
              "No certificate for " + orvex::util::printable(from) +
                  ": it is not a UID, so the key server is not asked.");
    EXPECT_FALSE(cache.hasPublicLongtermEncryptionKey(from));
    const std::string text = loggedText(capture);
    EXPECT_NE(text.find("refused: not a UID."), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find("failed."), std::string::npos) << text;  // no lookup was made
    EXPECT_EQ(text.find("\nKey server lookup of ~admin"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace kova_test
