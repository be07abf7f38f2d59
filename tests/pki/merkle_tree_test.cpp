/*
 * Checks the Merkle tree functions against hand-built hashes of a seven-leaf example tree, against
 * empty and one-leaf trees and malformed input, and against a bound on how many stored nodes an
 * append writes and a proof reads. ExampleTree fills a MemoryNodeSource through append and,
 * separately, recomputes the interior nodes with hashLeaf and hashChildren. A proof taken from the
 * log can then be compared element by element with the expected path. MemoryNodeSource's reads()
 * counter lets the last test measure the cost of a proof.
 */
#include "pki/merkle_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvex::cryptobox::merkle {
namespace {

// The seven-leaf example tree of RFC 6962 section 2.1.3:
//
//   root = node(k, l)
//   k = node(g, h), l = node(i, j)
//   g = node(a, b), h = node(c, d), i = node(e, f), j = d6
//   a..f and d6 are the leaves d0..d6
class ExampleTree : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int n = 0; n < 7; ++n) {
      const std::string data = "d" + std::to_string(n);
      // The leaf hashes and the log are built from the same texts "d0" to "d6", so leaf[n] must
      // equal the log's stored hash for leaf n.
      leaf.push_back(hashLeaf(data));
      log.append(data);
    }
    g = hashChildren(leaf[0], leaf[1]);
    h = hashChildren(leaf[2], leaf[3]);
    i = hashChildren(leaf[4], leaf[5]);
    // Seven leaves split as 4 and 3, and the 3 as 2 and 1, so leaf 6 has no sibling and stands for
    // its own subtree.
    j = leaf[6];
    k = hashChildren(g, h);
    l = hashChildren(i, j);
  }

  MemoryNodeSource log;
  std::vector<Hash> leaf;
  Hash g, h, i, j, k, l;
};

TEST_F(ExampleTree, InclusionProofsHaveTheShapesOfTheExample) {
  struct Case {
    std::uint64_t index;
    std::vector<Hash> path;
  };
  const std::vector<Case> cases = {
      {0, {leaf[1], h, l}}, {3, {leaf[2], g, l}}, {4, {leaf[5], j, k}}, {6, {i, k}}};
  const Hash root7 = hashChildren(k, l);
  ASSERT_EQ(root(7, log), root7);
  for (const Case& c : cases) {
    EXPECT_EQ(inclusionProof(c.index, 7, log), c.path) << c.index;
    EXPECT_TRUE(verifyInclusion(c.index, 7, leaf[c.index], c.path, root7)) << c.index;
    // The next leaf modulo 7 (leaf 0 for index 6) must fail with the right path and root, as must
    // the right leaf against a wrong root.
    EXPECT_FALSE(verifyInclusion(c.index, 7, leaf[(c.index + 1) % 7], c.path, root7));
    EXPECT_FALSE(verifyInclusion(c.index, 7, leaf[c.index], c.path, hashChildren(k, k)));
  }
}

TEST_F(ExampleTree, ConsistencyProofsHaveTheShapesOfTheExample) {
  struct Case {
    std::uint64_t first;
    Hash first_root;
    std::vector<Hash> proof;
  };
  const std::vector<Case> cases = {
      {3, hashChildren(g, leaf[2]), {leaf[2], leaf[3], g, l}},
      {4, k, {l}},
      {6, hashChildren(k, i), {i, j, k}}};
  const Hash root7 = hashChildren(k, l);
  for (const Case& c : cases) {
    EXPECT_EQ(root(c.first, log), c.first_root) << c.first;
    EXPECT_EQ(consistencyProof(c.first, 7, log), c.proof) << c.first;
    EXPECT_TRUE(verifyConsistency(c.first, 7, c.first_root, root7, c.proof)) << c.first;
    // Giving the old root as the new one must fail, so the proof is tied to both roots.
    EXPECT_FALSE(verifyConsistency(c.first, 7, c.first_root, c.first_root, c.proof));
    std::vector<Hash> short_proof(c.proof.begin(), c.proof.end() - 1);
    // Dropping the last proof element must fail for every case.
    EXPECT_FALSE(verifyConsistency(c.first, 7, c.first_root, root7, short_proof));
  }
}

TEST(MerkleTree, EmptyTreeAndTrivialProofs) {
  MemoryNodeSource log;
  // SHA-256 of nothing.
  EXPECT_EQ(root(0, log), emptyRoot());
  EXPECT_EQ(emptyRoot().size(), HASH_SIZE);
  log.append("only");
  // A one-leaf tree's root is the leaf hash itself, with no hashChildren applied.
  EXPECT_EQ(root(1, log), hashLeaf("only"));
  EXPECT_TRUE(inclusionProof(0, 1, log).empty());
  EXPECT_TRUE(consistencyProof(0, 1, log).empty());
  EXPECT_TRUE(consistencyProof(1, 1, log).empty());
  EXPECT_TRUE(verifyConsistency(0, 1, emptyRoot(), root(1, log), {}));
  EXPECT_TRUE(verifyConsistency(1, 1, root(1, log), root(1, log), {}));
  // Equal sizes with different roots are refused even though the proof is empty.
  EXPECT_FALSE(verifyConsistency(1, 1, root(1, log), emptyRoot(), {}));
  // An index equal to the size, or a first size above the second, throws instead of returning a
  // proof.
  EXPECT_THROW(inclusionProof(1, 1, log), MerkleTreeException);
  EXPECT_THROW(consistencyProof(2, 1, log), MerkleTreeException);
  // Malformed input is a refusal, never a crash.
  EXPECT_FALSE(verifyInclusion(0, 1, "short", {}, root(1, log)));
  // A leaf hash of the wrong length, a size of zero and a proof element of the wrong length each
  // give false.
  EXPECT_FALSE(verifyInclusion(0, 0, hashLeaf("only"), {}, root(1, log)));
  EXPECT_FALSE(verifyConsistency(1, 2, root(1, log), root(1, log), {"bad"}));
}

// An append writes the leaf and the subtrees it closes, nothing else, and a
// proof reads O(log n) stored nodes whatever the size.
TEST(MerkleTree, AppendsWriteAndProofsReadLogarithmicallyManyNodes) {
  MemoryNodeSource log;
  for (int n = 0; n < 1024; ++n) log.append(std::to_string(n));
  MemoryNodeSource scratch;
  for (int n = 0; n < 1023; ++n) scratch.append(std::to_string(n));
  // Appending at index 1023 closes subtrees of 2, 4, and so on up to 1024 leaves, so the leaf and
  // 10 interior nodes are written: 11 in all.
  EXPECT_EQ(appendedNodes(1023, hashLeaf("1023"), scratch).size(), 11u);
  // Index 1022 is even, so its append closes no subtree and writes only the leaf.
  EXPECT_EQ(appendedNodes(1022, hashLeaf("1022"), scratch).size(), 1u);
  for (std::uint64_t size : {1000u, 1023u, 1024u}) {
    for (std::uint64_t index : {0u, 511u, 998u}) {
      const std::size_t before = log.reads();
      inclusionProof(index, size, log);
      // The bound of 22 is twice the 11 levels of a 1024-leaf tree, whatever the index or size.
      EXPECT_LE(log.reads() - before, 2 * 11u) << index << " of " << size;
    }
    const std::size_t before = log.reads();
    consistencyProof(333, size, log);
    EXPECT_LE(log.reads() - before, 2 * 11u) << size;
  }
}

}  // namespace
}  // namespace orvex::cryptobox::merkle
