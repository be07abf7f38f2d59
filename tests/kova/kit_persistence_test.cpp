/*
 * Tests that saveKitState and loadKitState carry a Kit's key cache and replay windows through a
 * password-sealed text stream. The stream is a version line followed by base64 of the sealed
 * state. KitStateTest's SetUp builds the state: a "group" namespace rekeyed once with a message
 * under each key, a second namespace with an awkward name, a peer's key held as an external key,
 * and windows of size 4 with some nonces already seen. The tests save that state, load it into
 * fresh objects or back into the live ones, then check decryption, replay rejection and the exact
 * error for each failure. The KitStream tests write raw records with writeKitStream to check
 * validation, the older layout and the framing.
 */
#include "kova/kit_persistence.h"

#include <gtest/gtest.h>

#include <sstream>

#include "kit_test_util.h"
#include "kova/kova_message_decrypter.h"
#include "kova/kova_message_encrypter.h"
#include "orvex/text.h"

namespace orvex::kova {
namespace {

using testing::errorOf;
using testing::INTEGRITY_ERROR;

const std::string PASSWORD(32, 'p');
const std::string WRONG_VERSION = "Read file is not of same version of KOVA.";

// Post-increment takes the key's next nonce, so repeated calls never reuse one. Every message is
// sent as uid('s').
EncryptedKovaMessage encryptWith(SymKey& key, const std::string& secret) {
  const Nonce nonce = key.nonce()++;
  return KovaMessageEncrypter(key, nonce).encrypt(KovaMessage(testing::uid('s'), secret, "", ""));
}

std::string decryptWith(const SymKey& key, const EncryptedKovaMessage& message) {
  return KovaMessageDecrypter(key, message.nonce()).decrypt(message).secretData();
}

std::string idOf(const SymKey& key) { return orvex::util::base64::encode(key.keyID()); }

// A Kit's state after some traffic: two namespaces (one rekeyed), keys
// received from a peer, and replay windows with some nonces seen.
class KitStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first group key's ID is taken before rekey makes a newer key current.
    oldGroupKey = idOf(cache.getCurrentLocalSymKey("group"));
    toOldGroupKey = encryptWith(cache.getCurrentLocalSymKey("group"), "before rekey");
    cache.rekey("group");
    groupKey = cache.getCurrentKeyID("group");
    toGroupKey = encryptWith(cache.getCurrentLocalSymKey("group"), "current");
    // The name holds a newline, quotes and a byte that is not valid UTF-8, so the saved state must
    // keep arbitrary namespace bytes.
    channelKey = cache.getCurrentKeyID("channel \n\"odd\" \xff name");

    SymKey& peer = peerCache.getCurrentLocalSymKey("peer");
    peerKey = idOf(peer);
    toPeerKey = encryptWith(peer, "from the peer");
    // The peer's raw key is passed base64-encoded. The final true is what later reads back as
    // `vouched`.
    cache.addExternalKey(peerKey, testing::uid('s'),
                         SymKey(peerKey, orvex::util::base64::encode(peer.key())), true);

    // The peer's window sees 0, 1 and 3 and leaves 2 unseen. The group window's highest nonce is
    // 9, so with size 4, nonce 5 falls outside it.
    for (unsigned long n : {0ul, 1ul, 3ul}) protector.check(peerKey, Nonce(n));
    protector.check(groupKey, Nonce(9));
  }

  std::string save(const std::string& password = PASSWORD) {
    std::ostringstream out;
    saveKitState(out, password, cache, protector);
    return out.str();
  }

  SymKeyCache cache;
  SymKeyCache peerCache;
  // Every window created by this protector has four slots.
  ReplayProtector protector{4};
  std::string oldGroupKey, groupKey, channelKey, peerKey;
  // These are empty placeholders that SetUp overwrites.
  EncryptedKovaMessage toOldGroupKey{Nonce(), "", "", "", "", ""};
  EncryptedKovaMessage toGroupKey{Nonce(), "", "", "", "", ""};
  EncryptedKovaMessage toPeerKey{Nonce(), "", "", "", "", ""};
};

TEST_F(KitStateTest, StreamIsVersionLineThenBase64OfTheSealedState) {
  const std::string stream = save();
  ASSERT_GT(stream.size(), 2u);
  // The version line is exactly "1\n", with no other header.
  EXPECT_EQ(stream.substr(0, 2), "1\n");
  const std::string body = stream.substr(2);
  const std::string sealed = orvex::util::base64::decode(body);
  // Re-encoding the decoded body reproduces it, so the body is plain base64 with nothing else
  // mixed in.
  EXPECT_EQ(orvex::util::base64::encode(sealed), body);
  EXPECT_GT(sealed.size(), 48u);
  // No key appears in the clear.
  EXPECT_EQ(stream.find(cache.getLocalSymKeys()[groupKey].get().key()), std::string::npos);
}

TEST_F(KitStateTest, RestoredStateKeepsKeysAndWindows) {
  std::istringstream in(save());
  SymKeyCache restoredCache;
  ReplayProtector restoredProtector(4);
  loadKitState(in, PASSWORD, restoredCache, restoredProtector);

  // Replays are still rejected; unseen nonces still pass once.
  EXPECT_EQ(errorOf([&] { restoredProtector.check(peerKey, Nonce(3)); }),
            "Nonce has already been used.");
  EXPECT_EQ(errorOf([&] { restoredProtector.check(peerKey, Nonce(1)); }),
            "Nonce has already been used.");
  // Nonce 2 was never seen, so it passes once and is then rejected like the others.
  EXPECT_EQ(errorOf([&] { restoredProtector.check(peerKey, Nonce(2)); }), "<no exception>");
  EXPECT_EQ(errorOf([&] { restoredProtector.check(peerKey, Nonce(2)); }),
            "Nonce has already been used.");
  EXPECT_EQ(errorOf([&] { restoredProtector.check(groupKey, Nonce(5)); }),
            "Nonce is outside the range of the replay window.");

  // External keys still decrypt; so do the local keys, old and current.
  const auto external = restoredCache.candidatesFor(peerKey, testing::uid('s'));
  ASSERT_EQ(external.size(), 1u);
  EXPECT_EQ(external[0].giver, testing::uid('s'));
  EXPECT_TRUE(external[0].vouched);
  EXPECT_TRUE(external[0].key.isExternal());
  EXPECT_EQ(decryptWith(external[0].key, toPeerKey), "from the peer");
  EXPECT_EQ(decryptWith(restoredCache.getLocalSymKeys()[oldGroupKey].get(), toOldGroupKey),
            "before rekey");
  EXPECT_EQ(decryptWith(restoredCache.getLocalSymKeys()[groupKey].get(), toGroupKey), "current");
  EXPECT_EQ(restoredCache.getNamespace(oldGroupKey), "group");
  EXPECT_EQ(restoredCache.getNamespace(channelKey), "channel \n\"odd\" \xff name");

  // A restored local key never encrypts again: each namespace gets a new key
  // at its next use, starting at nonce 0.
  EXPECT_THROW(restoredCache.getLocalSymKeys()[groupKey].get().nonce()++,
               Nonce::NonceExpiredException);
  SymKey& next = restoredCache.getCurrentLocalSymKey("group");
  EXPECT_NE(idOf(next), groupKey);
  EXPECT_NE(idOf(next), oldGroupKey);
  // The replacement key is new, so its first nonce is 0.
  EXPECT_EQ(static_cast<unsigned long>(next.nonce()++), 0u);
  EXPECT_EQ(restoredCache.getCurrentKeyID("group"), idOf(next));
  const std::string nextChannel = restoredCache.getCurrentKeyID("channel \n\"odd\" \xff name");
  EXPECT_NE(nextChannel, channelKey);
  EXPECT_EQ(restoredCache.getCurrentKeyID("channel \n\"odd\" \xff name"), nextChannel);
}

// Loading into live objects adds the saved state to what is already there.
TEST_F(KitStateTest, RestoringIntoALiveKitMergesWithoutWeakeningIt) {
  const std::string stream = save();
  // After the save, the live Kit sees more traffic.
  protector.check(peerKey, Nonce(2));
  cache.rekey("group");
  const std::string liveGroupKey = cache.getCurrentKeyID("group");

  std::istringstream in(stream);
  loadKitState(in, PASSWORD, cache, protector);
  // Nonce 2 was seen only after the save and stays rejected; nonce 0 came from the stream and is
  // rejected as well.
  EXPECT_EQ(errorOf([&] { protector.check(peerKey, Nonce(2)); }), "Nonce has already been used.");
  EXPECT_EQ(errorOf([&] { protector.check(peerKey, Nonce(0)); }), "Nonce has already been used.");
  // Keys made in this run keep counting where they are: the stream does not
  // bring back an older counter of them.
  EXPECT_EQ(cache.getCurrentKeyID("group"), liveGroupKey);
  EXPECT_EQ(cache.getCurrentKeyID("channel \n\"odd\" \xff name"), channelKey);
  // The channel key was never used to encrypt before the save, so its live counter is still at 0.
  EXPECT_EQ(static_cast<unsigned long>(
                cache.getCurrentLocalSymKey("channel \n\"odd\" \xff name").nonce()++),
            0u);
}

TEST_F(KitStateTest, RestoredWindowsKeepTheirSize) {
  std::istringstream in(save());
  SymKeyCache restoredCache;
  // The new protector's size applies only to windows it creates itself.
  ReplayProtector wider(64);
  loadKitState(in, PASSWORD, restoredCache, wider);
  // The saved window of four nonces still judges 5 too old after 9; a
  // window made now has the new size.
  EXPECT_EQ(errorOf([&] { wider.check(groupKey, Nonce(5)); }),
            "Nonce is outside the range of the replay window.");
  wider.check("new key", Nonce(60));
  // 0 lies within 64 of 60, so it passes in a size-64 window; in a size-4 window it would be too
  // old.
  EXPECT_EQ(errorOf([&] { wider.check("new key", Nonce(0)); }), "<no exception>");
}

TEST_F(KitStateTest, WrongPasswordOrDamagedStreamFailsWithTheCipherError) {
  const std::string stream = save();
  SymKeyCache other;
  ReplayProtector otherProtector(4);
  auto load = [&](const std::string& text, const std::string& password) {
    return errorOf([&] {
      std::istringstream in(text);
      loadKitState(in, password, other, otherProtector);
    });
  };
  // A wrong password gives the same integrity error as damaged bytes.
  EXPECT_EQ(load(stream, std::string(32, 'q')), INTEGRITY_ERROR);
  std::string damaged = stream;
  // Index 10 lies in the base64 body after "1\n", so exactly one sealed byte changes.
  damaged[10] = damaged[10] == 'A' ? 'B' : 'A';
  EXPECT_EQ(load(damaged, PASSWORD), INTEGRITY_ERROR);
  // An empty body is refused on length before any integrity check.
  EXPECT_EQ(load("1\n", PASSWORD), "Ciphertext too short.");
  EXPECT_EQ(load("1\n" + orvex::util::base64::encode(std::string(40, 'x')), PASSWORD),
            INTEGRITY_ERROR);
  // A password of the wrong length fails on key size instead of integrity.
  EXPECT_NE(load(stream, "short").find("not a valid key length"), std::string::npos);
  // None of the failed loads added any key to `other`.
  EXPECT_EQ(other.getLocalSymKeys().size(), 0u);
}

TEST_F(KitStateTest, OtherVersionsAreRefusedBeforeThePasswordIsUsed) {
  std::string stream = save();
  // The texts are: the wrong version, a version with no newline or body, an empty stream, a
  // non-digit, "10", a body with no newline after the version, and trailing text after the digit.
  // The password would fail on key length, so the version error must come first.
  for (const std::string& text :
       {"2" + stream.substr(1), std::string("2"), std::string(""), std::string("x\n"),
        "10" + stream.substr(1), "1" + stream.substr(2), " 1x\n" + stream.substr(2)}) {
    std::istringstream in(text);
    EXPECT_EQ(errorOf([&] { loadKitState(in, "not even a key", cache, protector); }), WRONG_VERSION)
        << text.substr(0, 4);
  }
  // Leading white space before the version is allowed.
  std::istringstream spaced("  " + stream);
  // Two leading spaces before "1" still load.
  EXPECT_EQ(errorOf([&] { loadKitState(spaced, PASSWORD, cache, protector); }), "<no exception>");
}

// Each record is sealed correctly but breaks the state layout in a different way. Each one must
// fail with the validity prefix and leave the cache and protector as empty as they started.
TEST(KitStream, ABadRecordChangesNothing) {
  SymKeyCache cache;
  ReplayProtector protector(4);
  const std::vector<std::string> records = {
      "not json",
      "[]",
      "{}",
      R"({"KEY_CACHE": {"LOCAL_KEYS": [], "CURRENT_KEY_IDS": [], "EXTERNAL_KEYS": []}})",
      R"({"KEY_CACHE": {"LOCAL_KEYS": [{"KEY_ID": "AQIDBAUGBwg=", "KEY": "AAAA", "NAMESPACE": ""}],
          "CURRENT_KEY_IDS": [], "EXTERNAL_KEYS": []}, "REPLAY_PROTECTOR": {"WINDOWS": []}})",
      R"({"KEY_CACHE": {"LOCAL_KEYS": [], "CURRENT_KEY_IDS": [{"NAMESPACE": "", "KEY_ID": "AQIDBAUGBwg="}],
          "EXTERNAL_KEYS": []}, "REPLAY_PROTECTOR": {"WINDOWS": []}})",
      R"({"KEY_CACHE": {"LOCAL_KEYS": [], "CURRENT_KEY_IDS": [], "EXTERNAL_KEYS": []},
          "REPLAY_PROTECTOR": {"WINDOWS": [{"KEY_ID": "QQ==", "SIZE": 4, "HIGHEST": 3, "SLOTS": "01"}]}})",
      R"({"KEY_CACHE": {"LOCAL_KEYS": [], "CURRENT_KEY_IDS": [], "EXTERNAL_KEYS": []},
          "REPLAY_PROTECTOR": {"WINDOWS": [{"KEY_ID": "QQ==", "SIZE": 0, "HIGHEST": 3, "SLOTS": ""}]}})",
      R"({"KEY_CACHE": {"LOCAL_KEYS": [], "CURRENT_KEY_IDS": [], "EXTERNAL_KEYS": []},
          "REPLAY_PROTECTOR": {"WINDOWS": [{"KEY_ID": "QQ==", "SIZE": 2, "HIGHEST": -1, "SLOTS": "01"}]}})",
      R"({"KEY_CACHE": {"LOCAL_KEYS": [], "CURRENT_KEY_IDS": [], "EXTERNAL_KEYS": [7]},
          "REPLAY_PROTECTOR": {"WINDOWS": []}})",
  };
  for (const auto& record : records) {
    std::stringstream stream;
    // writeKitStream seals the given text as-is, so records can be built by hand.
    writeKitStream(stream, PASSWORD, record);
    const std::string error = errorOf([&] { loadKitState(stream, PASSWORD, cache, protector); });
    EXPECT_EQ(error.rfind("Read state of KOVA is not valid: ", 0), 0u) << record << "\n" << error;
  }
  EXPECT_EQ(cache.getLocalSymKeys().size(), 0u);
  EXPECT_FALSE(cache.hasExternalKey("AQIDBAUGBwg="));
  EXPECT_TRUE(protector.save()["WINDOWS"].empty());
}

// In the older layout an external key has no giver, and a window's KEY_ID is the base64 of the
// key-ID string with no sender attached.
TEST(KitStream, StateOfTheEarlierLayoutStillLoads) {
  // Received keys without givers, windows without senders.
  const std::string key = orvex::util::base64::encode(std::string(32, 'k'));
  const std::string record =
      R"({"KEY_CACHE": {"LOCAL_KEYS": [], "CURRENT_KEY_IDS": [],
          "EXTERNAL_KEYS": [{"KEY_ID": "AQIDBAUGBwg=", "KEY": ")" +
      key + R"("}]},
          "REPLAY_PROTECTOR": {"WINDOWS": [{"KEY_ID": ")" +
      orvex::util::base64::encode("AQIDBAUGBwg=") +
      R"(", "SIZE": 4, "HIGHEST": 1, "SLOTS": "0100"}]}})";
  std::stringstream stream;
  writeKitStream(stream, PASSWORD, record);
  SymKeyCache cache;
  ReplayProtector protector(4);
  loadKitState(stream, PASSWORD, cache, protector);

  const auto held = cache.candidatesFor("AQIDBAUGBwg=", testing::uid('s'));
  ASSERT_EQ(held.size(), 1u);
  // A missing giver loads as an empty string.
  EXPECT_EQ(held[0].giver, "");
  EXPECT_EQ(held[0].key.key(), std::string(32, 'k'));
  // findKey reaches the same external key by its ID alone.
  EXPECT_EQ(cache.findKey("AQIDBAUGBwg=")->key(), std::string(32, 'k'));
  // The old window still holds for every sender.
  for (const char who : {'s', 't'}) {
    EXPECT_EQ(errorOf([&] { protector.check("AQIDBAUGBwg=", Nonce(1), testing::uid(who)); }),
              "Nonce has already been used.");
  }
  // Each sender gets its own copy of the old window. Nonce 2 therefore passes once for 's' and
  // again for 't'.
  EXPECT_EQ(errorOf([&] { protector.check("AQIDBAUGBwg=", Nonce(2), testing::uid('s')); }),
            "<no exception>");
  EXPECT_EQ(errorOf([&] { protector.check("AQIDBAUGBwg=", Nonce(2), testing::uid('t')); }),
            "<no exception>");
}

// Fifty different states cover a variety of sealed byte patterns, and each must read back exactly.
TEST(KitStream, SealedBytesOfAnyShapeReadBack) {
  // Whatever bytes the seal produces (digits first, white space inside), the
  // text framing reads them back.
  for (int i = 0; i < 50; ++i) {
    const std::string state = "state " + std::to_string(i);
    std::stringstream stream;
    writeKitStream(stream, PASSWORD, state);
    EXPECT_EQ(readKitStream(stream, PASSWORD), state);
  }
}

}  // namespace
}  // namespace orvex::kova
