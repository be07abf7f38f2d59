#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "orvex/values.h"
#include "pki/checkpoint.h"
#include "store.h"

namespace orvex::keyserver {

// A request to the log that cannot be answered as asked (a missing or
// malformed member, a size beyond the log): answered as {"error": text}.
class LogRequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The key server's transparency log as clients see it: the proof members of
// a lookup answer and the "/pki/log/..." endpoints. Checkpoints are signed
// with the log key (Ed25519, not the authority's key). Runs on the I/O thread
// with the store; throws what the store throws.
class LogService {
 public:
  inline static const std::string CHECKPOINT_PATH = "/pki/log/checkpoint";
  inline static const std::string CONSISTENCY_PATH = "/pki/log/consistency";
  inline static const std::string ENTRIES_PATH = "/pki/log/entries";

  // Members of the "/pki/getUIDInfo" answer.
  static constexpr const char* LOG_INDEX = "log_index";
  static constexpr const char* LOG_INCLUSION = "log_inclusion";
  static constexpr const char* LOG_CHECKPOINT = "log_checkpoint";
  static constexpr const char* LOG_TIME = "log_time";
  static constexpr const char* LOG_LEAF = "log_leaf";
  // Members of the log endpoints.
  static constexpr const char* CHECKPOINT = "checkpoint";
  static constexpr const char* FIRST = "first";
  static constexpr const char* SECOND = "second";
  static constexpr const char* PROOF = "proof";
  static constexpr const char* START = "start";
  static constexpr const char* END = "end";
  static constexpr const char* ENTRIES = "entries";
  static constexpr std::uint64_t MAX_ENTRIES = 1000;

  LogService(Store& store, cryptobox::CheckpointSigner signer);

  // Whether `path` is one of the log endpoints.
  static bool serves(const std::string& path);
  // The answer to a request on a log endpoint (the API key already checked).
  Values handle(const std::string& path, const Values& request);

  // Adds the log members for the current certificate of `uid`, whose
  // "register" entry is the latest one of `uid`: its index, time and leaf,
  // its inclusion proof and the checkpoint of the tree the proof is for.
  // Adds nothing for a UID that has no entry.
  void addProof(const std::string& uid, Values& answer);

  // Drops the kept checkpoint, so the next answer signs anew (benchmarks).
  void forgetCheckpoint() { cachedCheckpoint_.clear(); }

 private:
  // The signed checkpoint of the first `size` entries; the last one is kept.
  const std::string& checkpoint(std::uint64_t size);

  Store& store_;
  cryptobox::CheckpointSigner signer_;
  std::uint64_t cachedSize_ = 0;
  std::string cachedCheckpoint_;  // of cachedSize_ entries; empty at first
};

}  // namespace orvex::keyserver
