#include "kova/sym_key_cache.h"

#include <gtest/gtest.h>

#include <barrier>
#include <set>
#include <thread>

#include "kit_test_util.h"
#include "core/secret.h"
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

// Requests for ever new key IDs that fail (refusals) must not pile up for
// the life of the Kit: the newest failures are kept, up to the bound.
TEST(SymKeyCacheTest, FailedRequestsAreRememberedUpToABound) {
  SymKeyCache cache;
  const std::size_t requests = SymKeyCache::MAX_FAILURES_REMEMBERED + 100;
  const auto keyID = [](std::size_t i) { return "key" + std::to_string(i); };
  for (std::size_t i = 0; i < requests; ++i) {
    cache.failWaits(keyID(i), "~holder", std::make_exception_ptr(Exception("refused")));
  }
  std::size_t remembered = 0;
  for (std::size_t i = 0; i < requests; ++i) {
    if (cache.failureOf(keyID(i), "~holder")) ++remembered;
  }
  EXPECT_EQ(remembered, SymKeyCache::MAX_FAILURES_REMEMBERED);
  EXPECT_TRUE(cache.failureOf(keyID(requests - 1), "~holder"));
  // The same pair failing again takes no new place.
  cache.failWaits(keyID(requests - 1), "~holder", std::make_exception_ptr(Exception("again")));
  EXPECT_TRUE(cache.failureOf(keyID(requests - 2), "~holder"));
}

TEST(SymKeyCacheTest, CurrentKeyIdSurvivesALaterRekey) {
  SymKeyCache cache;
  const std::string& id = cache.getCurrentKeyID("g");  // a copy, bound to the reference
  const std::string copy = id;
  cache.rekey("g");
  EXPECT_EQ(id, copy);
}


// Expiry by last use and by age, and the times kept through save and
// restore, on a clock the test sets (retention 100 s).
TEST(SymKeyCacheTest, KeysExpireByLastUseOwnKeysAlsoByAgeAndTheTimesAreSaved) {
  std::int64_t now = 1000;
  SymKeyCache cache([&] { return now; }, 100);
  const std::string earlier = cache.getCurrentKeyID("g");
  cache.rekey("g");
  const std::string current = cache.getCurrentKeyID("g");
  const SymKey given;
  const std::string received = orvex::util::base64::encode(given.keyID());
  ASSERT_TRUE(cache.addExternalKey(received, "~giver", given, true));

  now = 1050;
  cache.used(received, now);
  now = 1110;
  // The earlier own key was last used at 1000; the received one at 1050;
  // the current key stays however idle, until it is twice the retention old.
  EXPECT_TRUE(cache.expired(earlier));
  EXPECT_FALSE(cache.expired(received));
  EXPECT_EQ(cache.dropExpired(), std::vector<std::string>{earlier});
  EXPECT_FALSE(cache.holds(earlier));
  EXPECT_TRUE(cache.holds(received));
  EXPECT_TRUE(cache.holds(current));
  EXPECT_EQ(cache.namespaces(), std::vector<std::string>{"g"});

  // A copy through save and restore keeps the times: the received key
  // expires there when it does here.
  Values record = cache.save();
  SymKeyCache copy([&] { return now; }, 100);
  copy.restore(SymKeyCache::parse(record));
  orvex::util::wipe(record);
  now = 1151;
  EXPECT_EQ(cache.dropExpired(), std::vector<std::string>{received});
  EXPECT_TRUE(cache.holds(current));
  // Restored own keys never encrypt again: idle, they go too.
  const std::vector<std::string> gone = copy.dropExpired();
  EXPECT_EQ(std::set<std::string>(gone.begin(), gone.end()),
            (std::set<std::string>{received, current}));

  // Older than the retention, the current key is replaced at the
  // namespace's next use, and twice as old it goes however recently used.
  cache.used(current, 1150);
  EXPECT_NE(cache.getCurrentKeyID("g"), current);
  now = 1199;
  EXPECT_TRUE(cache.dropExpired().empty());
  now = 1200;
  EXPECT_EQ(cache.dropExpired(), std::vector<std::string>{current});
  EXPECT_EQ(cache.namespaces(), std::vector<std::string>{"g"});
}

}  // namespace
}  // namespace orvex::kova
