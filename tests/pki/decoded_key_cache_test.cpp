/*
 * Tests DecodedKeyCache, which maps DER text to a decoded key through a decode function the caller
 * supplies and holds a fixed number of entries. The first test counts decoder calls through the
 * global decoded to trace hits, least-recently-used eviction and failures. The second test runs
 * signing, verification and key agreement from several threads over the same DER keys.
 */
#include "pki/decoded_key_cache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "pki/certificate.h"
#include "pki/key_agreement.h"
#include "pki/sign_util.h"
#include "support/test_pki.h"

namespace orvex::cryptobox {
namespace {

// Counts decoder calls; it is global, so the test resets it before use.
int decoded = 0;

DecodedKeyCache::Key decodeCounting(const std::string& der) {
  ++decoded;
  // "bad" simulates a decode failure; any other input yields a new empty key with its own deleter.
  if (der == "bad") throw Exception("undecodable");
  return DecodedKeyCache::Key(EVP_PKEY_new(), EVP_PKEY_free);
}

TEST(DecodedKeyCache, DecodesEachKeyOnceAndForgetsTheLeastRecentlyUsed) {
  decoded = 0;
  // Capacity two. Trace: a and b decode (2 calls), the hit on a makes it most recent, c decodes
  // (3) and evicts b, a still hits, and b decodes again (4) into a new key.
  DecodedKeyCache cache(2);
  const auto a = cache.get("a", decodeCounting);
  const auto b = cache.get("b", decodeCounting);
  EXPECT_EQ(cache.get("a", decodeCounting), a);  // "a" is now the most recent
  EXPECT_EQ(decoded, 2);
  cache.get("c", decodeCounting);  // "b" goes
  EXPECT_EQ(cache.get("a", decodeCounting), a);
  EXPECT_EQ(decoded, 3);
  EXPECT_NE(cache.get("b", decodeCounting), b);  // decoded again
  EXPECT_EQ(decoded, 4);

  // Each failing lookup calls the decoder again, so two of them raise the count from 4 to 6.
  EXPECT_THROW(cache.get("bad", decodeCounting), Exception);
  EXPECT_THROW(cache.get("bad", decodeCounting), Exception);  // failures are not kept
  EXPECT_EQ(decoded, 6);
}

// Several threads signing, verifying and agreeing with the same DER keys at
// once: the decoded keys are shared and each result is still right.
TEST(DecodedKeyCache, SharedKeysWorkAcrossThreads) {
  const auto& pki = kova_test::TestPki::shared();
  const std::string rsaPublic = Certificate(pki.leaf.der).getPublicKey();
  const std::string otherPublic = Certificate(pki.root.der).getPublicKey();
  const KeyPair a = KeyAgreement::generateKeyPair();
  const KeyPair b = KeyAgreement::generateKeyPair();
  const std::string secret = KeyAgreement::doKeyAgreement(b.getPublicKey(), a.getPrivateKey());

  std::vector<std::thread> threads;
  // One counter per thread, so threads never write the same element.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string message = "message " + std::to_string(t) + "/" + std::to_string(i);
        const std::string signature = SignUtil::signData(message, pki.leaf.key);
        if (!SignUtil::verifySignature(message, signature, rsaPublic)) ++failures[t];
        // The root's public key must reject the leaf's signature, so a decoded key served for the
        // wrong DER would show up here.
        if (SignUtil::verifySignature(message, signature, otherPublic)) ++failures[t];
        if (KeyAgreement::doKeyAgreement(a.getPublicKey(), b.getPrivateKey()) != secret)
          ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace orvex::cryptobox
