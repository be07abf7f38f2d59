// The session layer's identity and its modes, against the reference key
// server and message service.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "integration/zizirazur_fixture.h"
#include "orvex/text.h"
#include "support/errors.h"
#include "support/temp_dir.h"

namespace kova_test {
namespace {

using namespace std::chrono_literals;
using orvex::cryptobox::Zizirazur;

// Every file of the client side, by name, with its bytes.
std::map<std::string, std::string> clientFiles(const std::string& dir) {
  // The map is ordered by path, so two snapshots are equal only when the same files hold the same
  // bytes; this is what lets the test show that a refused open changed nothing.
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    // Files ending in .config are left out, so only the key stores and key files are compared.
    if (entry.is_regular_file() && entry.path().extension() != ".config") {
      files[entry.path().string()] = readFile(entry.path().string());
    }
  }
  return files;
}

class ZizirazurIdentity : public ZizirazurTest {};

TEST_F(ZizirazurIdentity, RegistersOnceAndRefusesAWrongPassword) {
  const std::string alice = newUid();
  const std::string bob = newUid();
  open(alice, "alice");
  open(bob, "bob");
  const auto stored = clientFiles(clientDir());
  // Registration leaves a store under stores/ and .keypriv and .keypub files named by the UID;
  // these checks sample one of each kind across both users.
  EXPECT_EQ(stored.count(clientDir() + "/stores/" + alice + ".jks"), 1u);
  EXPECT_EQ(stored.count(clientDir() + "/" + alice + ".keypriv"), 1u);
  EXPECT_EQ(stored.count(clientDir() + "/" + bob + ".keypub"), 1u);

  // A second start loads: registering again would be refused by the server.
  const auto again = open(alice, "alice");
  EXPECT_EQ(again->getUID(), alice);
  // The whole snapshot is unchanged, so the second open loaded the stored identity without
  // rewriting any file.
  EXPECT_EQ(clientFiles(clientDir()), stored);

  // A wrong password is the caller's error, and nothing is replaced.
  EXPECT_NE(errorOf([&] { open(alice, "alice", {}, "not the password"); }), "<no exception>");
  EXPECT_EQ(clientFiles(clientDir()), stored);

  // Half an identity is not replaced either.
  std::filesystem::remove(clientDir() + "/" + bob + ".keypriv");
  // Bob's store and .keypub remain while his .keypriv is gone, and open must throw IOException
  // instead of registering him again.
  EXPECT_EQ(
      errorOf<orvex::IOException>([&] { open(bob, "bob"); }),
      "Stored identity of " + bob + " is incomplete (key files missing); nothing was changed.");
  // Bob's store is compared by itself because the full snapshot no longer matches after the
  // deletion.
  EXPECT_EQ(readFile(clientDir() + "/stores/" + bob + ".jks"),
            stored.at(clientDir() + "/stores/" + bob + ".jks"));
}

// Certificate exchange on/off times key-server cache on/off: a session
// payload travels in each working mode; without either the construction
// fails.
TEST_F(ZizirazurIdentity, ModeTable) {
  struct Mode {
    bool exchange;
    bool lookup;
  };
  int round = 0;
  // These three pairs are the combinations with at least one mode enabled; the case with neither
  // is checked after the loop.
  for (const Mode mode : {Mode{true, true}, Mode{true, false}, Mode{false, true}}) {
    SCOPED_TRACE("certificate exchange " + std::to_string(mode.exchange) + ", key lookup " +
                 std::to_string(mode.lookup));
    const SessionSettings settings{.certificateExchange = mode.exchange, .keyLookup = mode.lookup};
    const std::string alice = newUid();
    const std::string bob = newUid();
    // The round number keeps each round's open arguments and payload text distinct, e.g. round 2
    // opens with "alice2" and "bob2" and sends "mode 2".
    const std::string suffix = std::to_string(++round);
    Inbound received;
    auto a = open(alice, "alice" + suffix, settings);
    auto b = open(bob, "bob" + suffix, settings);
    b->attachInbox(received.inbox());
    startAll({a.get(), b.get()});
    Errors errors;
    a->put(bob, text("mode " + suffix), orvex::Values(), orvex::outbox::Inbox::NO_INBOX,
           errors.callback());
    // On a timeout, the first error reported to the send callback, if there is one, is printed to
    // explain the failure.
    ASSERT_TRUE(received.await(1)) << (errors.messages().empty() ? "" : errors.messages()[0]);
    EXPECT_EQ(received.texts(), std::vector<std::string>{"mode " + suffix});
    EXPECT_EQ(received.metadata()[0].getString("from"), alice);
    // Without key lookup the long-term send is refused by throwing IllegalStateException on the
    // calling thread, while the ephemeral put above still worked.
    if (!mode.lookup) {
      EXPECT_EQ(errorOf<orvex::IllegalStateException>([&] {
                  a->putUsingLongTermKeys(bob, text("x"), orvex::Values(),
                                          orvex::outbox::Inbox::NO_INBOX, errors.callback());
                }),
                "Public key lookup required for key transport, review your config file.");
    }
  }
  // Disabling both modes is rejected by open itself, before any start.
  EXPECT_EQ(errorOf<orvex::BadConfigurationException>([&] {
              open(newUid(), "neither", {.certificateExchange = false, .keyLookup = false});
            }),
            "Neither certificate exchange nor public key lookup is enabled.");
}

TEST_F(ZizirazurIdentity, SignAndVerifyAcrossIdentities) {
  const std::string alice = newUid();
  const std::string bob = newUid();
  auto a = open(alice, "alice");
  auto b = open(bob, "bob");
  // sign and verify take Base64 text, so the data is encoded first.
  const std::string data = orvex::util::base64::encode("data to be signed");
  const std::string signature = a->sign(data);
  EXPECT_TRUE(b->verify(data, signature, alice));
  EXPECT_TRUE(a->verify(data, signature, alice));
  EXPECT_FALSE(b->verify(orvex::util::base64::encode("other data"), signature, alice));
  // The signature was made with Alice's key, so checking it as Bob's fails.
  EXPECT_FALSE(b->verify(data, signature, bob));
  const std::string stranger = newUid();
  // For a UID the key server never registered, verify throws instead of returning false.
  EXPECT_EQ(errorOf<orvex::UnknownUserException>([&] { b->verify(data, signature, stranger); }),
            "The key server knows no user " + stranger + ".");

  // The byte forms are the same signatures without the Base64 around them.
  const std::string bytes = orvex::util::base64::decode(data);
  const std::string signatureBytes = a->signBytes(bytes);
  // Each raw signature is 256 bytes, which Base64 writes as 344 characters (86 groups of 4).
  EXPECT_EQ(signatureBytes.size(), 256u);
  // Each form accepts the other's signature once it is converted: the raw bytes pass verify after
  // encoding, and the text signature passes verifyBytes after decoding.
  EXPECT_TRUE(b->verify(data, orvex::util::base64::encode(signatureBytes), alice));
  EXPECT_TRUE(b->verifyBytes(bytes, orvex::util::base64::decode(signature), alice));
  EXPECT_TRUE(b->verifyBytes(bytes, signatureBytes, alice));
  EXPECT_FALSE(b->verifyBytes("other data", signatureBytes, alice));
  EXPECT_FALSE(b->verifyBytes(bytes, signatureBytes, bob));
  EXPECT_EQ(errorOf<orvex::UnknownUserException>(
                [&] { b->verifyBytes(bytes, signatureBytes, stranger); }),
            "The key server knows no user " + stranger + ".");
}

}  // namespace
}  // namespace kova_test
