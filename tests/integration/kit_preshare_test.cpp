// Next keys given ahead: a reader of a stream with automatic rekeying
// fetches the first key and is given every next one before the message that
// needs it, over the real session layer and message service; a reader that
// is offline finds the key there when it comes back.
#include <set>

#include "integration/kit_fixture.h"
#include "orvex/exception.h"
#include "support/errors.h"

namespace kova_test {
namespace {

using orvex::kova::KovaKit;
using orvex::kova::Message;

using KitPreShareTest = KitIntegrationTest;

// Opens `text` with a reader that may not ask for keys, once the key has
// arrived: any request would make it fail.
std::string openWithoutAsking(KovaKit& reader, const std::string& text) {
  std::string opened;
  std::string error;
  const bool done = eventually([&] {
    try {
      opened = reader.decryptMessage(text).secretData();
      return true;
    } catch (const orvex::Exception& e) {
      error = e.what();
      return false;
    }
  });
  return done ? opened : "<not opened: " + error + ">";
}

TEST_F(KitPreShareTest, AStreamReaderFetchesOnlyTheFirstKey) {
  Policy alicePolicy, bobPolicy;
  auto alice = kit(newUid(), alicePolicy, KitOptions().groupRekeying());
  const std::string bob = newUid();
  auto reader = kit(bob, bobPolicy, KitOptions().noQuery());
  const std::string first = alice->encryptMessage(Message("0", "", ""), "team");
  reader->queryForKey(alice->getUID(), keyIDOf(first), 10000);
  ASSERT_EQ(reader->decryptMessage(first).secretData(), "0");

  std::set<std::string> keys{keyIDOf(first)};
  for (int i = 1; i < 60; ++i) {
    const std::string text = alice->encryptMessage(Message(std::to_string(i), "", ""), "team");
    keys.insert(keyIDOf(text));
    ASSERT_EQ(openWithoutAsking(*reader, text), std::to_string(i));
  }
  ASSERT_EQ(keys.size(), 4u);
  // The whitelist was asked once per key: the request for the first, and
  // before each next key was given (the last one prepared ahead too).
  const auto questions = alicePolicy.questions();
  std::set<std::string> asked;
  for (const auto& [uid, ns, keyID] : questions) {
    EXPECT_EQ(uid, bob);
    EXPECT_EQ(ns, "team");
    asked.insert(keyID);
  }
  EXPECT_EQ(asked.size(), questions.size());
  for (const std::string& keyID : keys) EXPECT_EQ(asked.count(keyID), 1u) << keyID;
  EXPECT_LE(questions.size(), keys.size() + 1);
}

TEST_F(KitPreShareTest, AnOfflineReaderFindsTheNextKeyLater) {
  Policy alicePolicy, bobPolicy;
  auto alice = kit(newUid(), alicePolicy, KitOptions().groupRekeying());
  const std::string bob = newUid();
  const KitOptions readerOptions = KitOptions().noQuery().persist(dir_.file("bob.state"));
  auto reader = kit(bob, bobPolicy, readerOptions);
  const std::string first = alice->encryptMessage(Message("0", "", ""), "team");
  reader->queryForKey(alice->getUID(), keyIDOf(first), 10000);
  ASSERT_EQ(reader->decryptMessage(first).secretData(), "0");

  reader.reset();
  // Two keys' worth while the reader is away: the third key is made and
  // given when the second takes over.
  std::vector<std::string> texts;
  for (int i = 1; i <= 30; ++i) {
    texts.push_back(alice->encryptMessage(Message(std::to_string(i), "", ""), "team"));
  }
  ASSERT_EQ(std::set<std::string>({keyIDOf(first), keyIDOf(texts[14]), keyIDOf(texts.back())})
                .size(),
            3u);
  ASSERT_TRUE(alicePolicy.awaitQuestions(4));

  reader = kit(bob, bobPolicy, readerOptions);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(openWithoutAsking(*reader, texts[i]), std::to_string(i + 1));
  }
  EXPECT_EQ(alicePolicy.count(), 4u);
}

}  // namespace
}  // namespace kova_test
