#include "cryptobox/long_term_secrets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvex/key_pair.h"
#include "pki/key_agreement.h"

namespace orvex::cryptobox {
namespace {

using Failed = KeyAgreement::KeyAgreementFailedException;

TEST(LongTermSecrets, KeptSecretsAreTheAgreedOnesForEveryPeerEvenPastTheLimit) {
  const KeyPair own = KeyAgreement::generateKeyPair();
  LongTermSecrets secrets(own.getPrivateKey());
  std::vector<KeyPair> peers;
  for (std::size_t i = 0; i < LongTermSecrets::MAX_KEPT + 8; ++i) {
    peers.push_back(KeyAgreement::generateKeyPair());
  }
  // Twice over all peers: the second pass finds the early peers dropped and
  // the late ones kept; each answer must be the secret both sides agree on.
  for (int pass = 0; pass < 2; ++pass) {
    for (const KeyPair& peer : peers) {
      const std::string expected =
          KeyAgreement::doKeyAgreement(own.getPublicKey(), peer.getPrivateKey());
      ASSERT_EQ(secrets.with(peer.getPublicKey()).get(), expected);
    }
  }
}

TEST(LongTermSecrets, UnusableKeysFailEveryTimeAndLeaveTheOthersAlone) {
  const KeyPair own = KeyAgreement::generateKeyPair();
  const KeyPair peer = KeyAgreement::generateKeyPair();
  LongTermSecrets secrets(own.getPrivateKey());
  const std::string good = secrets.with(peer.getPublicKey()).get();
  std::string damaged = peer.getPublicKey();
  damaged.back() = static_cast<char>(damaged.back() ^ 0x01);  // off the curve
  for (const std::string& bad : {std::string(), std::string("not a key"), damaged}) {
    EXPECT_THROW(secrets.with(bad), Failed);
    EXPECT_THROW(secrets.with(bad), Failed);  // nothing was kept for it
  }
  EXPECT_EQ(secrets.with(peer.getPublicKey()).get(), good);
  EXPECT_THROW(LongTermSecrets("not a private key"), Failed);
}

}  // namespace
}  // namespace orvex::cryptobox
