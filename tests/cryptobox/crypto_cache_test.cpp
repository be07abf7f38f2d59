#include "cryptobox/crypto_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvex/zizirazur.h"
#include "pki/key_agreement.h"
#include "support/errors.h"

namespace orvex::cryptobox {
namespace {

using namespace std::chrono_literals;
using kova_test::errorOf;

const std::string OWNER = "~owner";
const std::string PEER = "~peer";
const std::string OTHER = "~other";
const std::string SECRET(32, 's');
constexpr const char* EXPIRED = "Ephemeral symkey has expired.";
constexpr const char* TIMED_OUT = "Handshake timed out.";
constexpr const char* CLOSED = "The session layer is closed.";

EphemeralSymKey key(const std::string& keyID, int uses) {
  return EphemeralSymKey(SECRET, uses, keyID, OWNER);
}

// Something that takes a while for sure, so that a waiter is in place.
void settle() { std::this_thread::sleep_for(50ms); }

TEST(CryptoCache, EncryptionLookup) {
  CryptoCache cache;
  EXPECT_EQ(errorOf<NoSuchElementException>([&] { cache.getEphemeralSymKeyForEncryption(PEER); }),
            "No EphemeralSymKey found.");

  cache.putEphemeralSymKey(PEER, key("AAAAA", 0));
  EXPECT_EQ(errorOf<NoSuchElementException>([&] { cache.getEphemeralSymKeyForEncryption(PEER); }),
            "No valid EphemeralSymKeys found.");
  EXPECT_TRUE(cache.hasEphemeralSymKey(PEER, "AAAAA"));  // exhausted keys stay for lookups

  // The two-argument wait removes an exhausted key.
  EXPECT_EQ(errorOf<CryptoCache::EphemeralSymKeyExpiredException>([&] {
              cache.waitForEphemeralSymKeyForEncryption(PEER, "AAAAA", Deadline::never());
            }),
            EXPIRED);
  EXPECT_FALSE(cache.hasEphemeralSymKey(PEER, "AAAAA"));
  EXPECT_EQ(errorOf<NoSuchElementException>([&] { cache.getEphemeralSymKeyForEncryption(PEER); }),
            "No EphemeralSymKeys found.");

  // The first usable key in key-ID order; the lookup leaves the exhausted
  // one, the one-argument wait removes it.
  cache.putEphemeralSymKey(PEER, key("BBBBB", 0));
  cache.putEphemeralSymKey(PEER, key("CCCCC", 3));
  EXPECT_EQ(cache.getEphemeralSymKeyForEncryption(PEER).getKeyID(), "CCCCC");
  EXPECT_TRUE(cache.hasEphemeralSymKey(PEER, "BBBBB"));
  EXPECT_EQ(cache.waitForEphemeralSymKeyForEncryption(PEER, Deadline::never()).getKeyID(), "CCCCC");
  EXPECT_FALSE(cache.hasEphemeralSymKey(PEER, "BBBBB"));

  // Lookups are copies: only use*() takes a use of the cached key.
  cache.getEphemeralSymKeyForEncryption(PEER).useKeyForEncryption();
  const CryptoCache::KeyUse use = cache.useEphemeralSymKeyForEncryption(PEER);
  EXPECT_EQ(use.keyID, "CCCCC");
  EXPECT_EQ(use.key.get(), SECRET);
  EXPECT_EQ(cache.getEphemeralSymKeyForEncryption(PEER).usesLeftForEncryption(), 2);
}

TEST(CryptoCache, DecryptionLookup) {
  CryptoCache cache;
  EXPECT_EQ(errorOf<NoSuchElementException>(
                [&] { cache.getEphemeralSymKeyForDecryption(PEER, "AAAAA"); }),
            "No EphemeralSymKey found.");
  cache.putEphemeralSymKey(PEER, key("AAAAA", 1));
  EXPECT_EQ(errorOf<NoSuchElementException>(
                [&] { cache.getEphemeralSymKeyForDecryption(PEER, "BBBBB"); }),
            "No EphemeralSymKey with keyID found");
  EXPECT_EQ(cache.getEphemeralSymKeyForDecryption(PEER, "AAAAA").getKeyID(), "AAAAA");

  cache.useEphemeralSymKeyForDecryption(PEER, "AAAAA");
  EXPECT_EQ(errorOf<EphemeralSymKey::NoUsesLeftException>(
                [&] { cache.useEphemeralSymKeyForDecryption(PEER, "AAAAA"); }),
            "Ephemeral symkey has no uses left.");
  EXPECT_EQ(errorOf<CryptoCache::EphemeralSymKeyExpiredException>(
                [&] { cache.getEphemeralSymKeyForDecryption(PEER, "AAAAA"); }),
            EXPIRED);
  EXPECT_FALSE(cache.hasEphemeralSymKey(PEER, "AAAAA"));
  EXPECT_EQ(errorOf<CryptoCache::EphemeralSymKeyExpiredException>(
                [&] { cache.useEphemeralSymKeyForDecryption(PEER, "AAAAA"); }),
            EXPIRED);

  // The owner's own messages take no use.
  cache.putEphemeralSymKey(OWNER, key("CCCCC", 0));
  EXPECT_EQ(cache.waitForEphemeralSymKeyForDecryption(OWNER, "CCCCC", Deadline::never()).getKeyID(),
            "CCCCC");
  cache.useEphemeralSymKeyForDecryption(OWNER, "CCCCC");
}

TEST(CryptoCache, FirstKeyStoredUnderAKeyIDStays) {
  CryptoCache cache;
  EXPECT_TRUE(cache.putEphemeralSymKeyIfAbsent(PEER, key("AAAAA", 5)));
  EXPECT_FALSE(cache.putEphemeralSymKeyIfAbsent(PEER, key("AAAAA", 9)));
  EXPECT_EQ(cache.getEphemeralSymKeyForEncryption(PEER).usesLeftForEncryption(), 5);
}

TEST(CryptoCache, WaitsReturnWhenTheKeyIsStored) {
  CryptoCache cache;
  auto forDecryption = std::async(std::launch::async, [&] {
    return cache.waitForEphemeralSymKeyForDecryption(PEER, "AAAAA", Deadline::after(10s));
  });
  auto anyKey = std::async(std::launch::async, [&] {
    return cache.waitToUseEphemeralSymKeyForEncryption(PEER, Deadline::after(10s)).keyID;
  });
  settle();
  // Storing for another peer neither blocks nor releases them.
  cache.putEphemeralSymKey(OTHER, key("AAAAA", 5));
  EXPECT_EQ(forDecryption.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(anyKey.wait_for(0ms), std::future_status::timeout);
  cache.putEphemeralSymKey(PEER, key("AAAAA", 5));
  EXPECT_EQ(forDecryption.get().getKeyID(), "AAAAA");
  EXPECT_EQ(anyKey.get(), "AAAAA");
  EXPECT_EQ(cache.getEphemeralSymKeyForEncryption(PEER).usesLeftForEncryption(), 4);
}

TEST(CryptoCache, OneArgumentWaitSkipsEntriesStillBeingAgreed) {
  CryptoCache cache;
  // A receive worker waits for key ID "AAAAA" of the peer: an entry without
  // a value. A sender's wait is not disturbed by it.
  auto receiver = std::async(std::launch::async, [&] {
    return cache.waitForEphemeralSymKeyForDecryption(PEER, "AAAAA", Deadline::after(10s));
  });
  settle();
  auto sender = std::async(std::launch::async, [&] {
    return cache.waitToUseEphemeralSymKeyForEncryption(PEER, Deadline::after(10s)).keyID;
  });
  settle();
  cache.putEphemeralSymKey(PEER, key("ZZZZZ", 2));
  EXPECT_EQ(sender.get(), "ZZZZZ");
  cache.putEphemeralSymKey(PEER, key("AAAAA", 2));
  EXPECT_EQ(receiver.get().getKeyID(), "AAAAA");
}

TEST(CryptoCache, ConcurrentSendersNeverExceedTheUses) {
  CryptoCache cache;
  constexpr int USES = 500;
  cache.putEphemeralSymKey(PEER, key("AAAAA", USES));
  std::atomic<int> taken{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i) {
    senders.emplace_back([&] {
      for (;;) {
        try {
          cache.useEphemeralSymKeyForEncryption(PEER);
          ++taken;
        } catch (const NoSuchElementException&) {
          return;
        }
      }
    });
  }
  // Decryptions of the peer's messages draw on the same count.
  std::atomic<int> opened{0};
  std::thread receiver([&] {
    for (;;) {
      try {
        cache.useEphemeralSymKeyForDecryption(PEER, "AAAAA");
        ++opened;
      } catch (const Exception&) {
        return;
      }
    }
  });
  for (std::thread& sender : senders) sender.join();
  receiver.join();
  EXPECT_EQ(taken + opened, USES);
}

TEST(CryptoCache, WaitsEndAtTheirDeadlineAndLeaveNoEntry) {
  CryptoCache cache;
  EXPECT_EQ(errorOf<Zizirazur::HandshakeTimeoutException>([&] {
              cache.waitForEphemeralSymKeyForDecryption(PEER, "AAAAA", Deadline::after(30ms));
            }),
            TIMED_OUT);
  EXPECT_EQ(errorOf<Zizirazur::HandshakeTimeoutException>(
                [&] { cache.waitToUseEphemeralSymKeyForEncryption(PEER, Deadline::after(30ms)); }),
            TIMED_OUT);
  EXPECT_EQ(errorOf<Zizirazur::HandshakeTimeoutException>(
                [&] { cache.waitForCertificate(PEER, Deadline::after(30ms)); }),
            TIMED_OUT);
  EXPECT_EQ(errorOf<Zizirazur::HandshakeTimeoutException>(
                [&] { cache.publicLongtermEncryptionKeyFor(PEER, Deadline::after(30ms)); }),
            TIMED_OUT);
  // Nothing was left behind by the waits: a peer that never answered does
  // not grow the cache.
  EXPECT_FALSE(cache.hasEphemeralSymKey(PEER));
  EXPECT_EQ(errorOf<NoSuchElementException>([&] { cache.getEphemeralSymKeyForEncryption(PEER); }),
            "No EphemeralSymKey found.");

  // A second waiter for the same entry keeps it while the first gives up.
  auto patient = std::async(std::launch::async, [&] {
    return cache.waitForEphemeralSymKeyForDecryption(PEER, "BBBBB", Deadline::after(10s));
  });
  settle();
  EXPECT_THROW(cache.waitForEphemeralSymKeyForDecryption(PEER, "BBBBB", Deadline::after(10ms)),
               Zizirazur::HandshakeTimeoutException);
  cache.putEphemeralSymKey(PEER, key("BBBBB", 1));
  EXPECT_EQ(patient.get().getKeyID(), "BBBBB");
}

TEST(CryptoCache, CloseWakesEveryWaiter) {
  CryptoCache cache;
  std::vector<std::future<std::string>> waits;
  const auto run = [&](std::function<void()> wait) {
    waits.push_back(std::async(std::launch::async,
                               [wait] { return errorOf<CryptoCache::ClosedException>(wait); }));
  };
  run([&] { cache.waitForEphemeralSymKeyForDecryption(PEER, "AAAAA", Deadline::never()); });
  run([&] { cache.waitForEphemeralSymKeyForEncryption(PEER, "AAAAA", Deadline::never()); });
  run([&] { cache.waitToUseEphemeralSymKeyForEncryption(PEER, Deadline::never()); });
  run([&] { cache.waitForCertificate(PEER, Deadline::never()); });
  run([&] { cache.waitForPublicLongtermEncryptionKey(PEER, Deadline::never()); });
  settle();
  cache.close();
  for (auto& wait : waits) EXPECT_EQ(wait.get(), CLOSED);
  // Later waits end at once.
  EXPECT_EQ(errorOf<CryptoCache::ClosedException>(
                [&] { cache.waitToUseEphemeralSymKeyForEncryption(OTHER, Deadline::never()); }),
            CLOSED);
  EXPECT_EQ(errorOf<CryptoCache::ClosedException>(
                [&] { cache.waitForCertificate(OTHER, Deadline::never()); }),
            CLOSED);
}

TEST(CryptoCache, NewKeyIDsAvoidPendingHandshakesAndTheKeysOfThePeer) {
  CryptoCache cache;
  const EphemeralKeyPair pair(KeyPair("public", "private"), 4);
  cache.addEphemeralKeyPair("AAAAA", pair);
  cache.putEphemeralSymKey(PEER, key("BBBBB", 1));
  std::vector<std::string> draws = {"AAAAA", "BBBBB", "CCCCC"};
  std::size_t next = 0;
  const auto draw = [&] { return draws[next++]; };
  EXPECT_EQ(cache.addEphemeralKeyPairUnderNewKeyID(PEER, pair, draw), "CCCCC");
  EXPECT_TRUE(cache.hasEphemeralKeyPair("CCCCC"));
  EXPECT_EQ(cache.getEphemeralKeyPair("CCCCC").validFor(), 4);
  // Another peer's session keys do not matter.
  draws = {"BBBBB"};
  next = 0;
  EXPECT_EQ(cache.addEphemeralKeyPairUnderNewKeyID(OTHER, pair, draw), "BBBBB");

  cache.removeEphemeralKeyPair("CCCCC");
  EXPECT_FALSE(cache.hasEphemeralKeyPair("CCCCC"));
  EXPECT_EQ(errorOf<NoSuchElementException>([&] { cache.getEphemeralKeyPair("CCCCC"); }),
            "No such element.");
}

// A pending pair agrees with its own private key whether it was stored
// with the key decoded (as a handshake stores it) or as PKCS#8 only.
TEST(CryptoCache, PendingPairsAgreeWithTheirOwnPrivateKey) {
  const KeyPair peer = KeyAgreement::generateKeyPair();
  std::optional<KeyAgreement::PrivateKey> decoded;
  const KeyPair own = KeyAgreement::generateKeyPair(decoded);
  const std::string expected =
      KeyAgreement::doKeyAgreement(peer.getPublicKey(), own.getPrivateKey());
  CryptoCache cache;
  cache.addEphemeralKeyPair("AAAAA", EphemeralKeyPair(own, 4, decoded));
  cache.addEphemeralKeyPair("BBBBB", EphemeralKeyPair(own, 4));
  for (const std::string keyID : {"AAAAA", "BBBBB"}) {
    const std::string agreed =
        KeyAgreement::doKeyAgreement(KeyAgreement::PublicKey(peer.getPublicKey()),
                                     cache.getEphemeralKeyPair(keyID).privateKey());
    EXPECT_TRUE(agreed == expected) << keyID;
  }
}

// A responder's key (unconfirmed) serves sends only once the peer used it;
// a peer's keys are bounded, and the unconfirmed go first.
TEST(CryptoCache, SessionKeysPerPeerAreBoundedAndConfirmedByUse) {
  CryptoCache cache;
  const std::size_t bound = CryptoCache::MAX_SESSION_KEYS_PER_PEER;
  EXPECT_TRUE(cache.putEphemeralSymKeyIfAbsent(PEER, key("Conf0", 5), true));
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(
        cache.putEphemeralSymKeyIfAbsent(PEER, key("U" + std::to_string(1000 + i), 5), false));
  }
  EXPECT_EQ(cache.sessionKeyCount(PEER), bound);
  EXPECT_TRUE(cache.hasEphemeralSymKey(PEER, "Conf0"));  // the confirmed key stays
  EXPECT_TRUE(cache.hasEphemeralSymKey(PEER, "U1099"));
  EXPECT_FALSE(cache.hasEphemeralSymKey(PEER, "U1000"));  // the oldest went
  EXPECT_EQ(cache.sessionKeyCount(OTHER), 0u);
  // Sends use the confirmed key only.
  EXPECT_EQ(cache.useEphemeralSymKeyForEncryption(PEER).keyID, "Conf0");
  cache.useEphemeralSymKeyForDecryption(PEER, "U1090", "nonce of a payload");
  EXPECT_EQ(cache.getEphemeralSymKeyForEncryption(PEER).getKeyID(), "Conf0");  // key-ID order
  for (int i = 0; i < 4; ++i) EXPECT_EQ(cache.useEphemeralSymKeyForEncryption(PEER).keyID, "Conf0");
  EXPECT_EQ(cache.useEphemeralSymKeyForEncryption(PEER).keyID, "U1090");

  // All keys confirmed and usable: a further unconfirmed key is refused, a
  // confirmed one (a handshake this side started) pushes out the oldest.
  CryptoCache full;
  for (std::size_t i = 0; i < bound; ++i) {
    full.putEphemeralSymKeyIfAbsent(PEER, key("C" + std::to_string(1000 + i), 5), true);
  }
  EXPECT_EQ(errorOf<IllegalStateException>(
                [&] { full.putEphemeralSymKeyIfAbsent(PEER, key("Later", 5), false); }),
            "Too many session keys with " + PEER + ".");
  EXPECT_FALSE(full.hasEphemeralSymKey(PEER, "Later"));
  EXPECT_TRUE(full.putEphemeralSymKeyIfAbsent(PEER, key("Mine0", 5), true));
  EXPECT_EQ(full.sessionKeyCount(PEER), bound);
  EXPECT_FALSE(full.hasEphemeralSymKey(PEER, "C1000"));
}

// Aged keys and pending pairs are evicted, so a finite time-to-live frees
// what a peer made this side store.
TEST(CryptoCache, AgedEntriesAreEvicted) {
  CryptoCache cache(0);
  for (int i = 0; i < 10; ++i) {
    cache.putEphemeralSymKeyIfAbsent(PEER, key("U" + std::to_string(1000 + i), 5), false);
  }
  cache.addEphemeralKeyPair("AAAAA", EphemeralKeyPair(KeyAgreement::generateKeyPair(), 4));
  EXPECT_EQ(cache.peerCount(), 1u);
  // Entries age once the clock's second has turned (time-to-live 0).
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while ((cache.peerCount() > 0 || cache.pendingCount() > 0) &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(100ms);
    cache.evictAged();
  }
  EXPECT_EQ(cache.sessionKeyCount(PEER), 0u);
  EXPECT_EQ(cache.peerCount(), 0u);
  EXPECT_EQ(cache.pendingCount(), 0u);
}

// What opened under a session key, or was sealed by this side, is refused
// when it comes again; long-term payloads within a window.
TEST(CryptoCache, ReplayedAndReflectedPayloadsAreRefused) {
  CryptoCache cache;
  cache.putEphemeralSymKey(PEER, key("AAAAA", 5));
  cache.useEphemeralSymKeyForDecryption(PEER, "AAAAA", "first");
  EXPECT_EQ(errorOf<CryptoCache::ReplayedPayloadException>(
                [&] { cache.useEphemeralSymKeyForDecryption(PEER, "AAAAA", "first"); }),
            "The payload was delivered before (replay).");
  cache.rememberSealed(PEER, "AAAAA", "mine");
  EXPECT_EQ(errorOf<CryptoCache::ReflectedPayloadException>(
                [&] { cache.useEphemeralSymKeyForDecryption(PEER, "AAAAA", "mine"); }),
            "The payload is one this identity sent (reflection).");
  // Refusals take no use.
  EXPECT_EQ(cache.getEphemeralSymKeyForEncryption(PEER).usesLeftForEncryption(), 4);
  // The owner's payloads to itself are its own: not a reflection.
  cache.putEphemeralSymKey(OWNER, key("BBBBB", 5));
  cache.rememberSealed(OWNER, "BBBBB", "to myself");
  cache.useEphemeralSymKeyForDecryption(OWNER, "BBBBB", "to myself");

  cache.acceptLongTermOpened(PEER, "long");
  EXPECT_THROW(cache.acceptLongTermOpened(PEER, "long"), CryptoCache::ReplayedPayloadException);
  cache.acceptLongTermOpened(OTHER, "long");  // another sender's payload
  cache.rememberLongTermSealed(PEER, "sent");
  EXPECT_THROW(cache.acceptLongTermOpened(PEER, "sent"), CryptoCache::ReflectedPayloadException);
}

TEST(CryptoCache, CertificatesAndLongTermKeys) {
  CryptoCache cache;
  EXPECT_FALSE(cache.hasCertificate(PEER));
  EXPECT_EQ(errorOf<NoSuchElementException>([&] { cache.getCertificate(PEER); }),
            "No such element.");
  auto waiting = std::async(std::launch::async, [&] {
    return cache.waitForPublicLongtermEncryptionKey(PEER, Deadline::after(10s));
  });
  settle();
  cache.putPublicLongtermEncryptionKey(PEER, "peer key");
  EXPECT_EQ(waiting.get(), "peer key");
  EXPECT_TRUE(cache.hasPublicLongtermEncryptionKey(PEER));
  EXPECT_EQ(cache.publicLongtermEncryptionKeyFor(PEER, Deadline::never()), "peer key");
  EXPECT_THROW(CryptoCache(-2), IllegalArgumentException);
}

}  // namespace
}  // namespace orvex::cryptobox
