#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "orvex/exception.h"

namespace orvex::cryptobox::merkle {

// An append-only Merkle tree as Certificate Transparency defines it (RFC 6962,
// RFC 9162 section 2.1): SHA-256, a leaf hashed as SHA-256(0x00 || data), an
// inner node as SHA-256(0x01 || left || right), a tree of n > 1 leaves split
// at the largest power of two below n, the empty tree hashed as SHA-256("").
// Every hash is 32 raw bytes.
//
// A log keeps the hash of every perfect subtree once it is complete: node
// (level, index) covers the leaves [index * 2^level, (index + 1) * 2^level).
// A completed node never changes, so the stored nodes of today's tree answer
// for every earlier size as well, and any root or proof is folded from at
// most about 2 * log2(n) of them.
//
// Every call may run on any thread; nothing here keeps state.

ORVEX_DECLARE_EXCEPTION(MerkleTreeException);

constexpr std::size_t HASH_SIZE = 32;

using Hash = std::string;  // HASH_SIZE raw bytes

// A perfect subtree: 2^level leaves starting at leaf index * 2^level.
struct NodeId {
  unsigned level = 0;
  std::uint64_t index = 0;
  bool operator==(const NodeId&) const = default;
};

// Where the stored node hashes come from (a database, memory).
class NodeSource {
 public:
  virtual ~NodeSource() = default;
  // The hashes of `ids`, in their order; each was completed earlier. Throws
  // (any exception, passed on) when one cannot be read.
  virtual std::vector<Hash> nodes(const std::vector<NodeId>& ids) = 0;
};

Hash hashLeaf(const std::string& data);
Hash hashChildren(const Hash& left, const Hash& right);
Hash emptyRoot();

// The nodes that complete when the leaf at `index` (that is, the tree grows
// from `index` to `index + 1` leaves) with `leaf_hash` is appended: the leaf
// itself and every perfect subtree that ends with it, lowest first (at most
// log2(index + 1) + 1). Reads the left siblings from `source`.
std::vector<std::pair<NodeId, Hash>> appendedNodes(std::uint64_t index, const Hash& leaf_hash,
                                                   NodeSource& source);

// The root of the first `size` leaves of the log in `source`.
Hash root(std::uint64_t size, NodeSource& source);

// The audit path of leaf `index` in the tree of `size` leaves (RFC 9162
// 2.1.3.1). Throws MerkleTreeException unless index < size.
std::vector<Hash> inclusionProof(std::uint64_t index, std::uint64_t size, NodeSource& source);

// The proof that the tree of `first` leaves is a prefix of the tree of
// `second` leaves (RFC 9162 2.1.4.1); empty when first is 0 or first ==
// second. Throws MerkleTreeException unless first <= second.
std::vector<Hash> consistencyProof(std::uint64_t first, std::uint64_t second,
                                   NodeSource& source);

// RFC 9162 2.1.3.2: whether `proof` shows the leaf with `leaf_hash` at
// `index` in the tree of `size` leaves with `root`. False, never a throw, for
// any malformed input (wrong lengths, index out of range).
bool verifyInclusion(std::uint64_t index, std::uint64_t size, const Hash& leaf_hash,
                     const std::vector<Hash>& proof, const Hash& root);

// RFC 9162 2.1.4.2: whether `proof` shows that the tree of `first` leaves with
// `first_root` is a prefix of the tree of `second` leaves with
// `second_root`. The empty tree is a prefix of every tree (empty proof); a
// tree is consistent with itself when the roots are equal (empty proof).
bool verifyConsistency(std::uint64_t first, std::uint64_t second, const Hash& first_root,
                       const Hash& second_root, const std::vector<Hash>& proof);

// Nodes held in memory, filled by append(): for tests, tools and small logs.
class MemoryNodeSource : public NodeSource {
 public:
  // Appends a leaf with `data`; returns its index.
  std::uint64_t append(const std::string& data);
  std::uint64_t size() const { return size_; }
  std::vector<Hash> nodes(const std::vector<NodeId>& ids) override;
  // How many nodes nodes() was asked for so far.
  std::size_t reads() const { return reads_; }

 private:
  std::vector<std::vector<Hash>> levels_;  // levels_[level][index]
  std::uint64_t size_ = 0;
  std::size_t reads_ = 0;
};

}  // namespace orvex::cryptobox::merkle
