#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvex/property_store.h"
#include "orvex/thread_annotations.h"
#include "pki/checkpoint.h"
#include "pki/merkle_tree.h"

namespace orvex::cryptobox {

// What a client does with the key server's transparency proofs.
enum class KeyTransparencyMode { OFF, WARN, ENFORCE };

// Settings of the key server client's transparency checks.
inline const std::string KEY_TRANSPARENCY = "key_transparency";
inline const std::string KEY_TRANSPARENCY_LOG_KEY = "key_transparency_log_key";
inline const std::string KEY_TRANSPARENCY_LOG_ORIGIN = "key_transparency_log_origin";

// The origin a log takes when none is configured: the key server's host
// followed by "/kova-keyserver".
std::string defaultLogOrigin(const std::string& url);

// The leaf a log entry is hashed from: each variable field as a 4-byte
// big-endian length and its bytes (the tag "kova-keyserver/log-entry/v1",
// the event, the UID, the certificate's SHA-256, the EC key's DER), then the
// time as 8 bytes big-endian.
std::string logLeafData(const std::string& event, const std::string& uid,
                        const std::string& certificateSha256, const std::string& keyDer,
                        std::int64_t time);
inline constexpr const char* LOG_LEAF_TAG = "kova-keyserver/log-entry/v1";

// SHA-256 of `data`, 32 raw bytes.
std::string sha256(const std::string& data);

// The log members of a lookup or registration answer, as read (absent ones
// stay empty; `malformed` names a member of the wrong type).
struct LogProof {
  bool present = false;
  std::uint64_t index = 0;
  std::int64_t time = 0;
  std::string leaf;
  std::vector<merkle::Hash> inclusion;
  std::string checkpoint;
  std::string malformed;
};

// A checkpoint this client verified: its note and what it says.
struct VerifiedCheckpoint {
  Checkpoint checkpoint;
  std::string note;
};

// The newest verified checkpoint of one log, kept in a small file (written
// atomically, mode 0600): a client refuses a log that does not extend it.
// Reads and writes are safe from several threads; copies of a lookup share
// one instance.
class CheckpointMemory {
 public:
  // `path` empty: kept in memory only.
  explicit CheckpointMemory(std::string path);
  // The remembered checkpoint, if any; a file that does not verify with
  // `verifier` is treated as damaged: CheckpointException.
  std::optional<VerifiedCheckpoint> get(const CheckpointVerifier& verifier);
  // Replaces the remembered checkpoint by `next` if the remembered one is
  // still `expected` (by size and root); false when another thread changed it
  // in between.
  bool replace(const std::optional<VerifiedCheckpoint>& expected, const VerifiedCheckpoint& next);
  const std::string& path() const { return path_; }

 private:
  Mutex mutex_;
  std::string path_;
  bool loaded_ KOVA_GUARDED_BY(mutex_) = false;
  std::optional<VerifiedCheckpoint> current_ KOVA_GUARDED_BY(mutex_);
};

// A transparency check that failed: the certificate of the answer is not
// shown to be in the key server's log, or the log is not consistent with what
// this client saw before.
class KeyTransparencyFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The client side of key transparency for one log: the mode, the log's key
// and origin, and the remembered checkpoint.
class KeyTransparency {
 public:
  // Asks the key server for a consistency proof between the trees of `first`
  // and `second` entries: (proof, checkpoint note of `second`).
  using ConsistencyFetch = std::function<std::pair<std::vector<merkle::Hash>, std::string>(
      std::uint64_t first, std::uint64_t second)>;

  // Reads the key_transparency settings. Throws PropertyStore::BadFormatException
  // for an unknown mode, a log key that cannot be read or an invalid origin.
  // `statePath`: the file that keeps the newest checkpoint ("" for memory).
  static std::shared_ptr<KeyTransparency> fromConfiguration(const PropertyStore& configuration,
                                                            const std::string& url,
                                                            const std::string& statePath);
  KeyTransparency(KeyTransparencyMode mode, const std::string& logKeyPem,
                  const std::string& origin, const std::string& statePath);

  KeyTransparencyMode mode() const { return mode_; }

  // Checks that `proof` shows the "register" entry of `uid` with the
  // certificate `certificateDer` and the key `keyDer` in a checkpoint
  // signed by the log, and that the checkpoint extends (or is extended by)
  // the remembered one, using `consistency` when the sizes differ. Remembers
  // the checkpoint when it is newer. Throws KeyTransparencyFailure.
  void verify(const std::string& uid, const std::string& certificateDer,
              const std::string& keyDer, const LogProof& proof,
              const ConsistencyFetch& consistency);

  const CheckpointVerifier& verifier() const { return verifier_; }

 private:
  KeyTransparencyMode mode_;
  CheckpointVerifier verifier_;
  CheckpointMemory memory_;
};

}  // namespace orvex::cryptobox
