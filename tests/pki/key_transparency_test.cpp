#include "pki/key_transparency.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace orvex::cryptobox {
namespace {

constexpr const char* ORIGIN = "keys.example/kova-keyserver";
const std::string CERTIFICATE = "certificate DER";
const std::string KEY = "EC key DER";

// A log in memory with its signer, and a client checking answers about it.
class KeyTransparencyTest : public ::testing::Test {
 protected:
  // Appends the registration of `uid` (with the test's certificate and key)
  // and returns its index.
  std::uint64_t registerUid(merkle::MemoryNodeSource& tree, const std::string& uid) {
    return tree.append(logLeafData("register", uid, sha256(CERTIFICATE), KEY, 1700000000));
  }

  LogProof proofFor(merkle::MemoryNodeSource& tree, std::uint64_t index) {
    LogProof proof;
    proof.present = true;
    proof.index = index;
    proof.time = 1700000000;
    proof.leaf = logLeafData("register", "~alice", sha256(CERTIFICATE), KEY, proof.time);
    proof.inclusion = merkle::inclusionProof(index, tree.size(), tree);
    proof.checkpoint = signer.sign(tree.size(), merkle::root(tree.size(), tree));
    return proof;
  }

  // Consistency proofs from `tree`, as the server gives them.
  KeyTransparency::ConsistencyFetch from(merkle::MemoryNodeSource& tree) {
    return [&tree, this](std::uint64_t first, std::uint64_t second) {
      ++consistency_requests;
      return std::make_pair(merkle::consistencyProof(first, second, tree),
                            signer.sign(second, merkle::root(second, tree)));
    };
  }

  std::string failure(KeyTransparency& client, const LogProof& proof,
                      const KeyTransparency::ConsistencyFetch& fetch,
                      const std::string& uid = "~alice") {
    try {
      client.verify(uid, CERTIFICATE, KEY, proof, fetch);
    } catch (const KeyTransparencyFailure& e) {
      return e.what();
    }
    return "";
  }

  kova_test::TempDir dir;
  CheckpointSigner signer{CheckpointSigner::generateKey(), ORIGIN};
  int consistency_requests = 0;
};

// An answer for an older tree than the one remembered is accepted only when
// the older tree is a prefix of it; the remembered checkpoint stays the newer
// one and survives in its file.
TEST_F(KeyTransparencyTest, OlderAndNewerTreesNeedAConsistencyProof) {
  merkle::MemoryNodeSource tree;
  registerUid(tree, "~bob");
  const std::uint64_t alice = registerUid(tree, "~alice");
  const LogProof old_answer = proofFor(tree, alice);  // tree of 2
  for (int i = 0; i < 5; ++i) registerUid(tree, "~other" + std::to_string(i));
  const LogProof new_answer = proofFor(tree, alice);  // tree of 7

  const std::string path = dir.file("alice.checkpoint");
  KeyTransparency client(KeyTransparencyMode::ENFORCE, signer.publicKeyPem(), ORIGIN, path);
  EXPECT_EQ(failure(client, new_answer, from(tree)), "");
  EXPECT_EQ(consistency_requests, 0);  // nothing remembered yet
  EXPECT_EQ(failure(client, old_answer, from(tree)), "");
  EXPECT_EQ(consistency_requests, 1);

  // A reader of the file (a restarted client) remembers the tree of 7: an
  // answer from a different tree of 2 is refused.
  KeyTransparency restarted(KeyTransparencyMode::ENFORCE, signer.publicKeyPem(), ORIGIN, path);
  merkle::MemoryNodeSource other;
  registerUid(other, "~mallory");
  registerUid(other, "~alice");
  EXPECT_NE(failure(restarted, proofFor(other, 1), from(tree)).find("not consistent"),
            std::string::npos);
  EXPECT_EQ(failure(restarted, new_answer, from(tree)), "");
}

// Answers that do not describe this certificate's registration, or carry
// proofs that are not well formed, are refused before any request.
TEST_F(KeyTransparencyTest, AnswersThatDoNotMatchTheCertificateAreRefused) {
  merkle::MemoryNodeSource tree;
  const std::uint64_t alice = registerUid(tree, "~alice");
  registerUid(tree, "~bob");
  const LogProof good = proofFor(tree, alice);
  struct Case {
    const char* name;
    std::function<void(LogProof&)> change;
    std::string uid;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"absent", [](LogProof& p) { p.present = false; }, "~alice", "no log proof"},
      {"malformed", [](LogProof& p) { p.malformed = "log_inclusion"; }, "~alice", "malformed"},
      {"other uid", [](LogProof&) {}, "~bob", "not the registration"},
      {"other time", [](LogProof& p) { p.time += 1; }, "~alice", "not the registration"},
      {"other index", [](LogProof& p) { p.index = 1; }, "~alice", "inclusion proof"},
      {"short proof", [](LogProof& p) { p.inclusion.clear(); }, "~alice", "inclusion proof"},
      {"unsigned", [](LogProof& p) { p.checkpoint.resize(p.checkpoint.size() - 10); }, "~alice",
       "does not verify"},
  };
  for (const Case& c : cases) {
    KeyTransparency client(KeyTransparencyMode::ENFORCE, signer.publicKeyPem(), ORIGIN, "");
    LogProof changed = good;
    c.change(changed);
    EXPECT_NE(failure(client, changed, from(tree), c.uid).find(c.reason), std::string::npos)
        << c.name << ": " << failure(client, changed, from(tree), c.uid);
  }
  EXPECT_EQ(consistency_requests, 0);
}

// A damaged file of remembered checkpoints is not silently replaced.
TEST_F(KeyTransparencyTest, ADamagedCheckpointFileIsAFailure) {
  merkle::MemoryNodeSource tree;
  const LogProof answer = proofFor(tree, registerUid(tree, "~alice"));
  const std::string path = dir.file("alice.checkpoint");
  std::ofstream(path) << "not a checkpoint\n";
  KeyTransparency client(KeyTransparencyMode::ENFORCE, signer.publicKeyPem(), ORIGIN, path);
  EXPECT_NE(failure(client, answer, from(tree)).find("remembered checkpoint"), std::string::npos);
}

TEST(KeyTransparencyOrigin, IsTheKeyServersHostWithTheLogsName) {
  EXPECT_EQ(defaultLogOrigin("https://127.0.0.1:8443"), "127.0.0.1/kova-keyserver");
  EXPECT_EQ(defaultLogOrigin("https://keys.example.com:443/path"),
            "keys.example.com/kova-keyserver");
  EXPECT_EQ(defaultLogOrigin("https://[::1]:8443"), "::1/kova-keyserver");
}

}  // namespace
}  // namespace orvex::cryptobox
