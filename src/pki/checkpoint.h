#pragma once

#include <cstdint>
#include <string>

#include "orvex/exception.h"
#include "pki/merkle_tree.h"
#include "pki/openssl_util.h"

namespace orvex::cryptobox {

// A transparency log's signed tree head as a signed note (the C2SP
// "signed-note" and "tlog-checkpoint" formats):
//
//   <origin>\n
//   <tree size, decimal>\n
//   <root hash, Base64>\n
//   \n
//   — <key name> <Base64(key ID || Ed25519 signature)>\n
//
// The signature covers the first three lines (with their line feeds). The key
// name is the origin; the key ID is the first 4 bytes of
// SHA-256(key name || "\n" || 0x01 || 32-byte Ed25519 public key), 0x01 being
// the Ed25519 signature type. Our logs write no extension lines, and the
// parser refuses them, so one checkpoint has exactly one text.
struct Checkpoint {
  std::string origin;
  std::uint64_t size = 0;
  merkle::Hash root;
  bool operator==(const Checkpoint&) const = default;
};

ORVEX_DECLARE_EXCEPTION(CheckpointException);

// The signed part of a checkpoint: its first three lines.
std::string checkpointBody(const Checkpoint& checkpoint);

// The 4-byte key ID of the Ed25519 key with the raw 32-byte `publicKey`
// under `name`.
std::string checkpointKeyId(const std::string& name, const std::string& publicKey);

// Signs checkpoints with a log's Ed25519 private key. Any thread; copies share
// the key, which is never modified.
class CheckpointSigner {
 public:
  // A new Ed25519 key. Throws CheckpointException when OpenSSL cannot make one.
  static openssl::EvpPkey generateKey();
  // Throws CheckpointException unless `key` is an Ed25519 private key, or
  // `origin` is no valid key name (empty, or with a space, "+" or a control
  // character).
  CheckpointSigner(openssl::EvpPkey key, std::string origin);

  const std::string& origin() const { return origin_; }
  // The signed note for the tree of `size` leaves with `root`.
  std::string sign(std::uint64_t size, const merkle::Hash& root) const;
  // The public key as PEM (SubjectPublicKeyInfo): what clients are given.
  std::string publicKeyPem() const;

 private:
  openssl::EvpPkey key_;
  std::string origin_;
  std::string keyID_;
};

// Checks checkpoints of one log: the origin it expects and its public key.
class CheckpointVerifier {
 public:
  static constexpr std::size_t MAX_NOTE_SIZE = 16 * 1024;
  static constexpr std::size_t MAX_SIGNATURES = 16;

  // `publicKeyPem`: an Ed25519 public key as PEM (SubjectPublicKeyInfo).
  // Throws CheckpointException for anything else or an invalid origin.
  CheckpointVerifier(const std::string& publicKeyPem, std::string origin);

  // The checkpoint in `note`, when the note is well formed, its origin is the
  // expected one and it carries a valid signature by the log key under the
  // origin's name. Signature lines of other keys (witnesses) are ignored,
  // as signed notes require; a line that claims the log key but does not
  // verify is refused. Throws CheckpointException saying what is wrong.
  Checkpoint verify(const std::string& note) const;

 private:
  openssl::EvpPkey key_;
  std::string origin_;
  std::string keyID_;
};

}  // namespace orvex::cryptobox
