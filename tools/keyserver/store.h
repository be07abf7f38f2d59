#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "pki/merkle_tree.h"
#include "transparency_log.h"

namespace orvex::keyserver {

// What the key server answers for a registered UID.
struct UserRecord {
  std::string certificatePem;   // "crt"
  std::string key;              // "eck", Base64 as received
  std::string keySignature;     // "ecks", Base64 as received
};

// A registration ready to be stored.
struct NewUser {
  std::string uid;
  // The certificate's CN: the UID, or a tag without its "#".
  std::string commonName;
  UserRecord record;
  // The revocation password, already hashed.
  std::string revocationHash;
};

// The CN a UID is certified under: a tag without its "#", a UID as it is.
inline std::string commonNameOf(const std::string& uid) {
  return !uid.empty() && uid.front() == '#' ? uid.substr(1) : uid;
}

// Which registration rule a new user would break: one UID once, one CN once
// (the UID "x" and the tag "#x" share the CN "x"), one EC key once.
enum class Conflict { NONE, UID, NAME, KEY };

// The store cannot be reached just now (a database server that is down or
// too slow). The call had no effect, or its effect is unknown for a write;
// the store reconnects by itself.
class StoreUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An entry of the log with its position.
struct IndexedLogEntry {
  std::uint64_t index = 0;
  LogEntry entry;
};

// The registered users of a key server and its transparency log. The key
// service sees only this and
// does not know which store it runs on. Every value is bound as a parameter;
// nothing from a request is ever part of SQL text. Calls come from the
// server's one I/O thread and return within a few seconds at most. Each
// throws StoreUnavailable when the store cannot be reached and
// std::runtime_error on any other failure.
//
// The log: every registration and revocation appends an entry (its leaf and
// the Merkle nodes it completes, see merkle_tree.h) in the same transaction
// as the change itself, so an answer never names a certificate that is not in
// the log, and a crash leaves the old tree or the new one. Appends are
// serialized across every key server on the store. As a NodeSource the store
// answers the stored node hashes.
class Store : public cryptobox::merkle::NodeSource {
 public:
  ~Store() override = default;

  // The first rule `uid`, `commonName` and `key` ("eck" as sent) would
  // break; a check before the slow work, repeated by insert().
  virtual Conflict conflict(const std::string& uid, const std::string& commonName,
                            const std::string& key) = 0;

  // Stores `user` unless it breaks a rule, atomically with the check, also
  // against other key servers on the same store: of two registrations of
  // one UID, CN or key at the same moment exactly one is stored. Appends its
  // "register" entry to the log in the same transaction.
  virtual Conflict insert(const NewUser& user) = 0;

  // The user's record, if registered.
  virtual std::optional<UserRecord> find(const std::string& uid) = 0;

  // The stored revocation hash of `uid`, if registered.
  virtual std::optional<std::string> revocationHash(const std::string& uid) = 0;

  // Removes `uid` if it is still registered with `revocationHash` (so a
  // registration made in between is never removed), appending its "revoke"
  // entry in the same transaction; whether it removed it.
  virtual bool remove(const std::string& uid, const std::string& revocationHash) = 0;

  // How many entries the log holds.
  virtual std::uint64_t logSize() = 0;
  // The index of the latest "register" entry of `uid`, if any.
  virtual std::optional<std::uint64_t> logIndex(const std::string& uid) = 0;
  // The entries [start, end) that exist, in order.
  virtual std::vector<IndexedLogEntry> logEntries(std::uint64_t start, std::uint64_t end) = 0;
  // Appends `entries` in one transaction (tools, benchmarks). Returns the
  // index of the first.
  virtual std::uint64_t appendToLog(const std::vector<LogEntry>& entries) = 0;
  // Appends a "register" entry for every registered user that has none (users
  // registered before the log existed, or copied by a migration), in one
  // transaction; how many.
  virtual std::size_t logUnloggedUsers() = 0;

  // Ties the store to the authority whose certificate has the SHA-256
  // `fingerprint` (hex): recorded at first use of a shared store, compared
  // afterwards. Throws std::runtime_error, saying what to do, when the store
  // was written under another authority. Nothing for a store that lives in
  // the authority's own data directory.
  virtual void bindAuthority(const std::string& fingerprint) { (void)fingerprint; }

  // The same for the transparency log: ties a shared store to the log's
  // `origin` and public key (PEM), so that every node signs the one log
  // under one name with one key.
  virtual void bindLog(const std::string& origin, const std::string& publicKeyPem) {
    (void)origin;
    (void)publicKeyPem;
  }

  // Where the users live, for messages (never a password).
  virtual std::string describe() const = 0;
};

}  // namespace orvex::keyserver
