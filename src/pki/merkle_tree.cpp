/*
 * Computes Certificate Transparency Merkle tree hashes, roots and proofs from stored
 * perfect-subtree hashes. Each root or proof is first described as ranges of leaves: auditPath and
 * subproof follow the RFC's recursive split, and appendNodes turns each range into the stored
 * nodes that cover it. resolve then fetches every such node from the NodeSource in one nodes()
 * call and folds each range back to a single hash. The verify functions need no source and only
 * hash. MemoryNodeSource stores the nodes that appendedNodes completes, level by level, and serves
 * them back to these same functions.
 */
#include "pki/merkle_tree.h"

#include <openssl/evp.h>

#include <bit>

#include "pki/openssl_util.h"

namespace orvex::cryptobox::merkle {
namespace {

// These prefix bytes keep a leaf hash and an inner node hash apart, even when they are computed
// over the same bytes.
constexpr unsigned char LEAF_PREFIX = 0x00;
constexpr unsigned char NODE_PREFIX = 0x01;

// Hashes the optional one-byte prefix, then first, then the optional second; a null pointer skips
// that part, which emptyRoot uses to hash nothing at all. The error queue is cleared first so that
// a thrown message holds only this digest's causes.
Hash sha256(const unsigned char* prefix, const std::string& first, const std::string* second) {
  openssl::EvpMdCtx context(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  openssl::clearErrors();
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
      (prefix && EVP_DigestUpdate(context.get(), prefix, 1) != 1) ||
      EVP_DigestUpdate(context.get(), first.data(), first.size()) != 1 ||
      (second && EVP_DigestUpdate(context.get(), second->data(), second->size()) != 1) ||
      EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
    openssl::fail<MerkleTreeException>("SHA-256 failed");
  }
  // For SHA-256, length is 32, so the result is HASH_SIZE raw bytes.
  return Hash(reinterpret_cast<const char*>(digest), length);
}

// The perfect subtrees that make up the leaves [begin, end), largest first.
// Every range a proof or root asks for starts at a multiple of the largest
// power of two not above its size, so its RFC shape is exactly this
// decomposition folded from the right.
struct Range {
  std::uint64_t begin;
  std::uint64_t end;
};

// Example: [0, 7) gives (2, 0) for leaves 0-3, (1, 2) for leaves 4-5 and (0, 6) for leaf 6. Index
// at >> level is exact only because at is a multiple of size, as the comment above requires.
void appendNodes(const Range& range, std::vector<NodeId>& ids) {
  std::uint64_t at = range.begin;
  while (at < range.end) {
    const std::uint64_t size = std::bit_floor(range.end - at);
    const auto level = static_cast<unsigned>(std::countr_zero(size));
    ids.push_back({level, at >> level});
    at += size;
  }
}

// Reads every node of `ranges` in one call and folds each range to its hash.
std::vector<Hash> resolve(const std::vector<Range>& ranges, NodeSource& source) {
  std::vector<NodeId> ids;
  // counts records how many ids each range added, so the flat answer can be cut back into its
  // ranges in order.
  std::vector<std::size_t> counts;
  for (const Range& range : ranges) {
    const std::size_t before = ids.size();
    appendNodes(range, ids);
    counts.push_back(ids.size() - before);
  }
  // There is no source call when no node is needed, as for the audit path of a one-leaf tree. The
  // answer's count and every hash length are checked before any hash is used.
  const std::vector<Hash> hashes = ids.empty() ? std::vector<Hash>() : source.nodes(ids);
  if (hashes.size() != ids.size()) throw MerkleTreeException("node source answered short");
  for (const Hash& hash : hashes) {
    if (hash.size() != HASH_SIZE) throw MerkleTreeException("node source answered a bad hash");
  }
  std::vector<Hash> folded;
  std::size_t at = 0;
  for (std::size_t count : counts) {
    // Folds from the right: for [0, 7) this is H(n(2,0), H(n(1,2), n(0,6))), the RFC's split at 4
    // and then at 2. Callers pass only non-empty ranges, so each count is at least one.
    Hash hash = hashes[at + count - 1];
    for (std::size_t i = count - 1; i-- > 0;) hash = hashChildren(hashes[at + i], hash);
    folded.push_back(std::move(hash));
    at += count;
  }
  return folded;
}

// Gives the largest power of two strictly below size, for size > 1: 8 gives 4, 5 gives 4 and 2
// gives 1.
std::uint64_t split(std::uint64_t size) { return std::bit_floor(size - 1); }

// Sibling ranges are appended leaf level first, because the recursion runs before the push.
// Example: leaf 5 of 7 gives [4, 5), [6, 7), [0, 4).
void auditPath(std::uint64_t leaf, Range range, std::vector<Range>& path) {
  if (range.end - range.begin == 1) return;
  const std::uint64_t middle = range.begin + split(range.end - range.begin);
  if (leaf < middle) {
    auditPath(leaf, {range.begin, middle}, path);
    path.push_back({middle, range.end});
  } else {
    auditPath(leaf, {middle, range.end}, path);
    path.push_back({range.begin, middle});
  }
}

// SUBPROOF(m, D[begin:end], complete) of RFC 9162 2.1.4.1.
void subproof(std::uint64_t m, Range range, bool complete, std::vector<Range>& proof) {
  // complete stays true only while the range lies on the old tree's left edge. There the node for
  // m equals the old root, which the verifier already holds, so it is left out.
  const std::uint64_t size = range.end - range.begin;
  if (m == size) {
    if (!complete) proof.push_back(range);
    return;
  }
  const std::uint64_t k = split(size);
  if (m <= k) {
    subproof(m, {range.begin, range.begin + k}, complete, proof);
    proof.push_back({range.begin + k, range.end});
  } else {
    subproof(m - k, {range.begin + k, range.end}, false, proof);
    proof.push_back({range.begin, range.begin + k});
  }
}

bool wellFormed(const std::vector<Hash>& hashes) {
  for (const Hash& hash : hashes) {
    if (hash.size() != HASH_SIZE) return false;
  }
  return true;
}

}  // namespace

Hash hashLeaf(const std::string& data) { return sha256(&LEAF_PREFIX, data, nullptr); }

Hash hashChildren(const Hash& left, const Hash& right) {
  return sha256(&NODE_PREFIX, left, &right);
}

Hash emptyRoot() { return sha256(nullptr, std::string(), nullptr); }

std::vector<std::pair<NodeId, Hash>> appendedNodes(std::uint64_t index, const Hash& leaf_hash,
                                                   NodeSource& source) {
  if (leaf_hash.size() != HASH_SIZE) throw MerkleTreeException("a leaf hash has 32 bytes");
  // Each trailing one bit of the index closes a perfect subtree whose left
  // half is already stored.
  const auto closed = static_cast<unsigned>(std::countr_one(index));
  // Example: index 7 (binary 111) closes three subtrees and reads the siblings (0, 6), (1, 2) and
  // (2, 0); index 4 closes none and returns only the leaf.
  std::vector<NodeId> siblings;
  for (unsigned level = 0; level < closed; ++level)
    siblings.push_back({level, (index >> level) - 1});
  const std::vector<Hash> left = siblings.empty() ? std::vector<Hash>() : source.nodes(siblings);
  if (left.size() != siblings.size() || !wellFormed(left))
    throw MerkleTreeException("node source answered a bad hash");
  std::vector<std::pair<NodeId, Hash>> nodes{{NodeId{0, index}, leaf_hash}};
  // Each new node hashes the stored left sibling with the node just completed below it, so nodes
  // ends with the highest subtree that the leaf closes.
  for (unsigned level = 0; level < closed; ++level) {
    nodes.push_back({NodeId{level + 1, index >> (level + 1)},
                     hashChildren(left[level], nodes.back().second)});
  }
  return nodes;
}

Hash root(std::uint64_t size, NodeSource& source) {
  if (size == 0) return emptyRoot();
  return resolve({Range{0, size}}, source).front();
}

std::vector<Hash> inclusionProof(std::uint64_t index, std::uint64_t size, NodeSource& source) {
  if (index >= size) throw MerkleTreeException("leaf index is not below the tree size");
  std::vector<Range> path;
  auditPath(index, {0, size}, path);
  return resolve(path, source);
}

std::vector<Hash> consistencyProof(std::uint64_t first, std::uint64_t second,
                                   NodeSource& source) {
  if (first > second) throw MerkleTreeException("first tree size is above the second");
  // Both cases have an empty proof by definition, and verifyConsistency accepts only an empty
  // proof for them.
  if (first == 0 || first == second) return {};
  std::vector<Range> proof;
  subproof(first, {0, second}, true, proof);
  return resolve(proof, source);
}

bool verifyInclusion(std::uint64_t index, std::uint64_t size, const Hash& leaf_hash,
                     const std::vector<Hash>& proof, const Hash& root) {
  if (index >= size || leaf_hash.size() != HASH_SIZE || root.size() != HASH_SIZE ||
      !wellFormed(proof)) {
    return false;
  }
  std::uint64_t fn = index;
  std::uint64_t sn = size - 1;
  Hash r = leaf_hash;
  for (const Hash& p : proof) {
    if (sn == 0) return false;
    // A right child, or the last node of its level, takes the proof hash on its left. The inner
    // while then skips the levels where this node had no sibling because it was rightmost.
    if ((fn & 1) != 0 || fn == sn) {
      r = hashChildren(p, r);
      while ((fn & 1) == 0 && fn != 0) {
        fn >>= 1;
        sn >>= 1;
      }
    } else {
      r = hashChildren(r, p);
    }
    fn >>= 1;
    sn >>= 1;
  }
  return sn == 0 && r == root;
}

bool verifyConsistency(std::uint64_t first, std::uint64_t second, const Hash& first_root,
                       const Hash& second_root, const std::vector<Hash>& proof) {
  if (first > second || first_root.size() != HASH_SIZE || second_root.size() != HASH_SIZE ||
      !wellFormed(proof)) {
    return false;
  }
  if (first == 0) return proof.empty() && first_root == emptyRoot();
  if (first == second) return proof.empty() && first_root == second_root;
  if (proof.empty()) return false;
  std::vector<Hash> path;
  // When first is a power of two, the old tree is a single stored node that the proof omits, so
  // its root starts the path.
  if (std::has_single_bit(first)) path.push_back(first_root);
  path.insert(path.end(), proof.begin(), proof.end());
  std::uint64_t fn = first - 1;
  std::uint64_t sn = second - 1;
  // Drops the levels where the old tree's last leaf is a right child, so that path[0] is the node
  // at the resulting position.
  while ((fn & 1) != 0) {
    fn >>= 1;
    sn >>= 1;
  }
  // fr rebuilds the old root and sr the new one from the same start; hashes to the left feed both,
  // while hashes to the right feed only sr.
  Hash fr = path.front();
  Hash sr = path.front();
  for (std::size_t i = 1; i < path.size(); ++i) {
    const Hash& c = path[i];
    if (sn == 0) return false;
    if ((fn & 1) != 0 || fn == sn) {
      fr = hashChildren(c, fr);
      sr = hashChildren(c, sr);
      while ((fn & 1) == 0 && fn != 0) {
        fn >>= 1;
        sn >>= 1;
      }
    } else {
      sr = hashChildren(sr, c);
    }
    fn >>= 1;
    sn >>= 1;
  }
  return fr == first_root && sr == second_root && sn == 0;
}

std::uint64_t MemoryNodeSource::append(const std::string& data) {
  const std::uint64_t index = size_;
  // reads_ is saved and restored so that the sibling reads appendedNodes makes through this source
  // are not counted.
  const std::size_t reads = reads_;
  for (auto& [id, hash] : appendedNodes(index, hashLeaf(data), *this)) {
    // Nodes of one level complete in index order, so push_back puts each node at its own index.
    if (levels_.size() <= id.level) levels_.resize(id.level + 1);
    levels_[id.level].push_back(std::move(hash));
  }
  reads_ = reads;
  // Returns the old size, which is the new leaf's index.
  return size_++;
}

std::vector<Hash> MemoryNodeSource::nodes(const std::vector<NodeId>& ids) {
  std::vector<Hash> hashes;
  for (const NodeId& id : ids) {
    // A node that is not yet completed, such as a subtree reaching past size(), is not stored and
    // throws.
    if (id.level >= levels_.size() || id.index >= levels_[id.level].size())
      throw MerkleTreeException("node not stored");
    hashes.push_back(levels_[id.level][id.index]);
  }
  reads_ += ids.size();
  return hashes;
}

}  // namespace orvex::cryptobox::merkle
