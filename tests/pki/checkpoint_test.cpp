/*
 * Tests checkpoint notes: CheckpointSigner turns a tree size and a Merkle root into signed note
 * text, and CheckpointVerifier checks such a note against one public key and origin and returns
 * the parsed Checkpoint. The fixture creates a fresh Ed25519 signer for each test and a verifier
 * from that signer's PEM public key, so notes from signer pass verifier. An external Python script
 * cross-checks the notes in both directions. A table of altered notes pins down how strictly the
 * text format is parsed.
 */
#include "pki/checkpoint.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "orvex/text.h"
#include "support/temp_dir.h"

namespace orvex::cryptobox {
namespace {

constexpr const char* ORIGIN = "keys.example/kova-keyserver";

// Builds the shell command that runs the checker script whose path KOVA_CHECKPOINT_CHECK supplies;
// the tests expect std::system to return zero.
std::string python(const std::string& arguments) {
  return std::string("python3 ") + KOVA_CHECKPOINT_CHECK + " " + arguments;
}

class CheckpointTest : public ::testing::Test {
 protected:
  // Members are initialized in declaration order, so verifier is built from the key of an already
  // constructed signer; declaring verifier first would read an unconstructed signer.
  CheckpointSigner signer{CheckpointSigner::generateKey(), ORIGIN};
  CheckpointVerifier verifier{signer.publicKeyPem(), ORIGIN};
  merkle::Hash root = merkle::hashLeaf("root");
};

TEST_F(CheckpointTest, SignsTheExactNoteTextAndReadsItBack) {
  const std::string note = signer.sign(1234, root);
  // The body is three lines, each ending in a line feed: the origin, the decimal size and the
  // Base64 root; a blank line separates it from the signature.
  const std::string body = std::string(ORIGIN) + "\n1234\n" + util::base64::encode(root) + "\n";
  ASSERT_EQ(note.substr(0, body.size() + 1), body + "\n");
  // The signature line starts with the three-byte dash sequence and a space, then the origin and a
  // space: 3 + 1 + origin + 1 bytes, hence 5 plus the origin's length.
  EXPECT_EQ(note.substr(body.size() + 1, 5 + std::string(ORIGIN).size()),
            std::string("\xE2\x80\x94 ") + ORIGIN + " ");
  EXPECT_EQ(verifier.verify(note), (Checkpoint{ORIGIN, 1234, root}));
  // A zero-size tree with the empty root still signs and verifies.
  EXPECT_EQ(verifier.verify(signer.sign(0, merkle::emptyRoot())).size, 0u);
}

// Python's cryptography package checks our Ed25519 signature and key ID over
// the note text, and we check a note it signed (with a witness's signature
// line before ours, which a verifier must skip).
TEST_F(CheckpointTest, AgreesWithAnIndependentImplementation) {
  // Both directions go through files in a temporary directory: our PEM and note go to the script's
  // verify command, and its sign command writes public.pem and note.txt there for us to read back.
  kova_test::TempDir dir;
  kova_test::writeFile(dir.file("ours.pem"), signer.publicKeyPem());
  kova_test::writeFile(dir.file("ours.txt"), signer.sign(77, root));
  EXPECT_EQ(std::system(python("verify " + dir.file("ours.pem") + " " + dir.file("ours.txt") +
                               " " + ORIGIN)
                            .c_str()),
            0);
  const std::string root64 = util::base64::encode(root);
  ASSERT_EQ(std::system(python("sign " + dir.path() + " " + ORIGIN + " 99 " + root64).c_str()), 0);
  CheckpointVerifier theirs(kova_test::readFile(dir.file("public.pem")), ORIGIN);
  EXPECT_EQ(theirs.verify(kova_test::readFile(dir.file("note.txt"))),
            (Checkpoint{ORIGIN, 99, root}));
  // Their key is not ours.
  EXPECT_THROW(verifier.verify(kova_test::readFile(dir.file("note.txt"))), CheckpointException);
}

TEST_F(CheckpointTest, RefusesMalformedAndForeignNotes) {
  // Every case below is a variation of this valid note; replace edits only the first occurrence of
  // its target.
  const std::string good = signer.sign(42, root);
  const std::string body = checkpointBody({ORIGIN, 42, root});
  // Everything after the body and its blank line: the dash, the key name and the Base64 signature,
  // ending in a line feed.
  const std::string signature_line = good.substr(body.size() + 1);
  CheckpointSigner other_key(CheckpointSigner::generateKey(), ORIGIN);
  CheckpointSigner other_origin(CheckpointSigner::generateKey(), "other.example/log");
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string note = good;
    note.replace(note.find(from), from.size(), to);
    return note;
  };
  const std::string root64 = util::base64::encode(root);
  std::string flipped = good;
  // Swaps the character six bytes from the end, inside the Base64 signature, between A and B; the
  // text stays valid Base64 but the signature bytes change.
  flipped[flipped.size() - 6] = flipped[flipped.size() - 6] == 'A' ? 'B' : 'A';
  // The rows cover format strictness (no leading zero or plus sign, nothing beyond the unsigned
  // 64-bit range, no carriage return, extension line or trailing blank line, valid UTF-8 only, a
  // size cap) and trust (the signature must verify under our key and our name).
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"no signature", body},
      {"no blank line", body + signature_line},
      {"no final line feed", good.substr(0, good.size() - 1)},
      {"size changed", replace("\n42\n", "\n43\n")},
      {"leading zero", replace("\n42\n", "\n042\n")},
      {"signed size with sign", replace("\n42\n", "\n+42\n")},
      {"size too big", replace("\n42\n", "\n18446744073709551616\n")},
      {"root not canonical", replace(root64, root64.substr(0, 43) + "\n")},
      {"root short", replace(root64, util::base64::encode("short"))},
      {"extension line", replace(root64 + "\n", root64 + "\nextension\n")},
      {"carriage return", replace("\n42\n", "\n42\r\n")},
      {"signature flipped", flipped},
      {"hyphen not em dash", replace("\xE2\x80\x94 ", "- ")},
      {"signature missing name", replace(std::string(" ") + ORIGIN + " ", " ")},
      {"signature not Base64", replace(signature_line, "\xE2\x80\x94 x !!!!\n")},
      {"other key", other_key.sign(42, root)},
      {"other origin", other_origin.sign(42, root)},
      {"our key under another name",
       replace(std::string(" ") + ORIGIN + " ", " other.example/log ")},
      {"not UTF-8", replace("\n42\n", "\n42\xff\n")},
      {"trailing blank line", good + "\n"},
      {"too long", good + std::string(CheckpointVerifier::MAX_NOTE_SIZE, 'x')},
  };
  for (const auto& [what, note] : cases)
    EXPECT_THROW(verifier.verify(note), CheckpointException) << what;
  EXPECT_NO_THROW(verifier.verify(good));
  // Another key's line is skipped, ours still counts.
  const std::string witness = other_origin.sign(42, root);
  // rfind finds the witness note's blank line, so only the other key's signature line is appended,
  // after ours.
  EXPECT_NO_THROW(verifier.verify(good + witness.substr(witness.rfind("\n\n") + 2)));
}

TEST(CheckpointKeys, RefuseWhatIsNoEd25519KeyOrNoKeyName) {
  // The signer refuses a P-256 EC key, the verifier refuses a string that is not a key, and key
  // names that are empty or contain a space, a plus sign or a tab are refused.
  openssl::EvpPkey ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  EXPECT_THROW(CheckpointSigner(std::move(ec), ORIGIN), CheckpointException);
  EXPECT_THROW(CheckpointVerifier("not a key", ORIGIN), CheckpointException);
  for (const char* name : {"", "has space", "has+plus", "tab\tname"})
    EXPECT_THROW(CheckpointSigner(CheckpointSigner::generateKey(), name), CheckpointException)
        << name;
}

}  // namespace
}  // namespace orvex::cryptobox
