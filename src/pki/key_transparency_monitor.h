#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvex/exception.h"
#include "orvex/export.h"
#include "orvex/property_store.h"

namespace orvex::cryptobox {

// One entry of a key server's transparency log, as its owner or a monitor
// reads it.
struct MonitoredLogEntry {
  std::uint64_t index = 0;
  std::string event;               // "register" or "revoke"
  std::string uid;
  std::string certificateSha256;  // 32 raw bytes
  std::string key;                 // the EC key's DER
  std::int64_t time = 0;           // seconds since the epoch
};

// The whole log at one signed checkpoint.
struct MonitoredLog {
  std::string checkpoint;  // the signed note
  std::uint64_t size = 0;
  std::string root;        // 32 raw bytes
  std::vector<MonitoredLogEntry> entries;
};

// Reads and checks a key server's transparency log from the outside, for the
// UID's owner (are all certificates of my UID mine?) and for operators and
// groups who compare checkpoints (does the log only grow, and does everyone
// see the same one?). Uses the key server settings of a client configuration
// and its key_transparency_log_key / key_transparency_log_origin, whatever
// key_transparency says. Every failure, a server that does not answer as well
// as a log that does not check out, throws orvex::Exception with the reason.
class KOVA_EXPORT KeyTransparencyMonitor {
 public:
  explicit KeyTransparencyMonitor(const PropertyStore& configuration);
  ~KeyTransparencyMonitor();
  KeyTransparencyMonitor(const KeyTransparencyMonitor&) = delete;
  KeyTransparencyMonitor& operator=(const KeyTransparencyMonitor&) = delete;

  // The server's current checkpoint and every entry up to it, read in pages;
  // each entry's leaf is recomputed from its fields and the root of all of
  // them must be the checkpoint's root.
  MonitoredLog fetchLog() const;

  // Throws unless the signed checkpoint `note` (a file kept earlier, another
  // client's) is consistent with `log`: its signature holds, and the root of
  // the first `size` entries of the log is its root; a checkpoint larger
  // than the log means the log lost entries. The server's consistency proof
  // between the two is checked as well.
  void checkConsistent(const std::string& note, const MonitoredLog& log) const;

  // The EC public key (DER) of the identity of `uid` stored where
  // `configuration` keeps identities, opened with `password`.
  static std::string identityKey(const PropertyStore& configuration, const std::string& uid,
                                 const std::string& password);

  // `bytes` in lower-case hexadecimal, as hashes are shown.
  static std::string hex(const std::string& bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::cryptobox
