#include "kova/sym_key_cache.h"

#include <gtest/gtest.h>

#include <barrier>
#include <set>
#include <thread>

#include "kit_test_util.h"
#include "orvex/text.h"

namespace orvex::kova {
namespace {

using testing::errorOf;

TEST(SymKeyCacheTest, NamespaceKeysAreMadeOnFirstUseAndReplacedByRekey) {
  SymKeyCache cache;
  const std::string first = cache.getCurrentKeyID("g");
  EXPECT_EQ(first.size(), 12u);
  EXPECT_EQ(cache.getCurrentKeyID("g"), first);
  SymKey& key = cache.getCurrentLocalSymKey("g");
  EXPECT_EQ(orvex::util::base64::encode(key.keyID()), first);
  EXPECT_FALSE(key.isExternal());

  // Spend the key: a rekeyed namespace starts again at nonce 0.
  for (int i = 0; i < 15; ++i) key.nonce()++;
  EXPECT_THROW(key.nonce()++, Nonce::NonceExpiredException);
  cache.rekey("g");
  const std::string second = cache.getCurrentKeyID("g");
  EXPECT_NE(second, first);
  EXPECT_EQ(static_cast<unsigned long>(cache.getCurrentLocalSymKey("g").nonce()++), 0u);

  // The old key stays for sharing and decryption, with its namespace.
  EXPECT_TRUE(static_cast<bool>(cache.getLocalSymKeys()[first]));
  EXPECT_EQ(cache.getLocalSymKeys()[first].get().key(), key.key());
  EXPECT_EQ(cache.getNamespace(first), "g");
  EXPECT_EQ(cache.getNamespace(second), "g");

  EXPECT_NE(cache.getCurrentLocalSymKey("h").keyID(), cache.getCurrentLocalSymKey("g").keyID());
  EXPECT_EQ(cache.getLocalSymKeys().size(), 3u);
}

TEST(SymKeyCacheTest, ForeignKeyIdsHaveNoNamespace) {
  SymKeyCache cache;
  const SymKey received("AQIDBAUGBwg=", orvex::util::base64::encode(std::string(32, 'k')));
  cache.addExternalKey("AQIDBAUGBwg=", testing::uid('g'), received, true);
  EXPECT_EQ(errorOf([&] { cache.getNamespace("AQIDBAUGBwg="); }), "No such element.");
  EXPECT_EQ(errorOf([&] { cache.getNamespace("never seen"); }), "No such element.");
  EXPECT_TRUE(cache.findKey("AQIDBAUGBwg=")->isExternal());
}

TEST(SymKeyCacheTest, ThreadsMeetingANewNamespaceMakeExactlyOneKey) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    SymKeyCache cache;
    std::barrier start(kThreads);
    std::vector<std::string> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        seen[static_cast<std::size_t>(t)] =
            t % 2 == 0 ? cache.getCurrentKeyID("new")
                       : orvex::util::base64::encode(cache.getCurrentLocalSymKey("new").keyID());
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_EQ(cache.getLocalSymKeys().size(), 1u);
  }
}

TEST(SymKeyCacheTest, CurrentKeyIdSurvivesALaterRekey) {
  SymKeyCache cache;
  const std::string& id = cache.getCurrentKeyID("g");  // a copy, bound to the reference
  const std::string copy = id;
  cache.rekey("g");
  EXPECT_EQ(id, copy);
}

}  // namespace
}  // namespace orvex::kova
