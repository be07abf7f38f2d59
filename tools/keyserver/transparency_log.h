#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pki/merkle_tree.h"

namespace orvex::keyserver {

// One event of the key server's transparency log: a registration or a
// revocation of a UID's certificate.
struct LogEntry {
  static constexpr const char* REGISTER = "register";
  static constexpr const char* REVOKE = "revoke";

  std::string event;               // REGISTER or REVOKE
  std::string uid;                 // the UID or tag as registered ("~...", "#name")
  std::string certificateSha256;   // SHA-256 of the certificate's DER, 32 raw bytes
  std::string key;                 // "eck" as registered: Base64 of the EC key's DER
  std::int64_t time = 0;           // seconds since the Unix epoch, the server's clock
};

// The domain tag that starts every leaf; a later layout gets a new tag.
constexpr const char* LEAF_TAG = "kova-keyserver/log-entry/v1";

// The leaf data of `entry`, the bytes its Merkle leaf hash covers. Each
// variable field is a 4-byte big-endian length followed by its bytes, in
// this order: LEAF_TAG, event, uid, certificate SHA-256 (32 bytes), EC key
// (its DER bytes, not the Base64 text); then the time as 8 bytes big-endian
// (two's complement). No two entries share an encoding.
std::string leafData(const LogEntry& entry);

// The entry for `event` on `uid` with the certificate `certificatePem` and
// the key `key` ("eck"), stamped now. Throws std::runtime_error when the
// certificate cannot be read.
LogEntry logEntryFor(const char* event, const std::string& uid, const std::string& certificatePem,
                     const std::string& key);

// What one append writes, in the form both stores keep it (hashes and the
// certificate's SHA-256 in Base64): the entry's row at `index` and the rows
// of the Merkle nodes it completes.
struct LogAppend {
  struct Node {
    unsigned level = 0;
    std::uint64_t index = 0;
    std::string hash;  // Base64
  };
  std::uint64_t index = 0;
  LogEntry entry;
  std::string certificateSha256Base64;  // of entry.certificateSha256
  std::vector<Node> nodes;
};

// The append of `entry` at `index`, reading the left siblings it needs from
// `nodes` (the store's own, inside its transaction).
LogAppend planAppend(std::uint64_t index, const LogEntry& entry,
                     cryptobox::merkle::NodeSource& nodes);

}  // namespace orvex::keyserver
