/*
 * Tests EphemeralSymKey use counting and EphemeralKeyPair accessors. One count serves both
 * directions: each encryption and each decryption of a peer's message takes a use. Decrypting the
 * owner's own message takes none, and for the owner the key reports one use more than the count. A
 * failed use leaves the count unchanged, copies count apart, and the constructor only accepts
 * validities from 0 up to MAX_VALIDITY.
 */
#include <gtest/gtest.h>

#include <limits>

#include "cryptobox/ephemeral_key_pair.h"
#include "orvex/ephemeral_sym_key.h"
#include "support/errors.h"

namespace orvex::cryptobox {
namespace {

constexpr const char* OWNER = "~owner";
constexpr const char* PEER = "~peer";
constexpr const char* NO_USES = "Ephemeral symkey has no uses left.";

using kova_test::errorOf;
TEST(EphemeralSymKey, EncryptionTakesOneUseUntilNoneIsLeft) {
  EphemeralSymKey key("k", 1, "ABCDE", OWNER);
  EXPECT_EQ(key.getKeyID(), "ABCDE");
  EXPECT_EQ(key.usesLeftForEncryption(), 1);
  EXPECT_EQ(key.useKeyForEncryption(), "k");
  EXPECT_EQ(key.usesLeftForEncryption(), 0);
  // With no uses left, useKeyForEncryption throws NoUsesLeftException.
  EXPECT_EQ(errorOf<EphemeralSymKey::NoUsesLeftException>([&] { key.useKeyForEncryption(); }),
            NO_USES);
  EXPECT_EQ(key.usesLeftForEncryption(), 0);  // a failed use changes nothing
}

TEST(EphemeralSymKey, OwnMessagesAreNotCountedTwice) {
  EphemeralSymKey key("k", 0, "ABCDE", OWNER);
  // Validity 0 still opens one of the owner's messages: 0 + 1.
  EXPECT_EQ(key.usesLeftForDecryption(OWNER), 1);
  EXPECT_EQ(key.usesLeftForDecryption(PEER), 0);
  EXPECT_EQ(key.useKeyForDecryption(OWNER), "k");
  // Decrypting the owner's message took no use.
  EXPECT_EQ(key.usesLeftForDecryption(OWNER), 1);
  EXPECT_EQ(errorOf<EphemeralSymKey::NoUsesLeftException>([&] { key.useKeyForDecryption(PEER); }),
            NO_USES);
  EXPECT_EQ(errorOf<EphemeralSymKey::NoUsesLeftException>([&] { key.useKeyForEncryption(); }),
            NO_USES);

  // Messages in both directions share the count.
  EphemeralSymKey session("k", 3, "ABCDE", OWNER);
  session.useKeyForEncryption();
  session.useKeyForDecryption(PEER);
  session.useKeyForDecryption(OWNER);
  // Trace: 3, the encryption leaves 2, the peer decryption leaves 1, the owner decryption leaves
  // 1, and the owner sees 1 + 1 = 2.
  EXPECT_EQ(session.usesLeftForEncryption(), 1);
  EXPECT_EQ(session.usesLeftForDecryption(PEER), 1);
  EXPECT_EQ(session.usesLeftForDecryption(OWNER), 2);
}

TEST(EphemeralSymKey, CopiesCountOnTheirOwn) {
  EphemeralSymKey key("k", 2, "ABCDE", OWNER);
  // The copy has its own count: using it leaves the original at 2.
  EphemeralSymKey copy = key;
  copy.useKeyForEncryption();
  EXPECT_EQ(key.usesLeftForEncryption(), 2);
  EXPECT_EQ(copy.usesLeftForEncryption(), 1);
  EXPECT_STREQ(EphemeralSymKey::NoUsesLeftException().what(), NO_USES);
}

// A peer proposes the validity: the count it starts must stay far from the
// limits of int, where one more use for the owner's messages would overflow.
TEST(EphemeralSymKey, UsesAreBoundedByTheMaximumValidity) {
  constexpr int MAX = EphemeralSymKey::MAX_VALIDITY;
  EphemeralSymKey most("k", MAX, "ABCDE", OWNER);
  EXPECT_EQ(most.usesLeftForEncryption(), MAX);
  // The owner's extra use makes MAX + 1, which must still fit in an int.
  EXPECT_EQ(most.usesLeftForDecryption(OWNER), MAX + 1);
  EXPECT_EQ(most.usesLeftForDecryption(PEER), MAX);
  // Values just past both ends of the range, and the int extremes, are all rejected with the same
  // message.
  for (const int uses :
       {MAX + 1, std::numeric_limits<int>::max(), -1, std::numeric_limits<int>::min()}) {
    EXPECT_EQ(
        errorOf<IllegalArgumentException>([&] { EphemeralSymKey("k", uses, "ABCDE", OWNER); }),
        "Ephemeral symkey uses must be between 0 and 1000000.")
        << uses;
  }
}

TEST(EphemeralKeyPair, CarriesPairAndValidity) {
  const EphemeralKeyPair pending(KeyPair("public", "private"), 7);
  EXPECT_EQ(pending.getKeyPair().getPublicKey(), "public");
  EXPECT_EQ(pending.getKeyPair().getPrivateKey(), "private");
  EXPECT_EQ(pending.validFor(), 7);
}

}  // namespace
}  // namespace orvex::cryptobox
