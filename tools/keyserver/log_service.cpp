/*
 * Answers the transparency-log endpoints and adds log proofs to lookup answers, reading the log's
 * size, entries and tree nodes from the store on every call. handle reads the size once and checks
 * each requested size or range against it. checkpoint signs the tree root for a given size and
 * keeps only the last signature, so repeated requests at an unchanged size are not signed again.
 * addProof reads the entry's index before the size, so the inclusion proof and the checkpoint it
 * attaches are for a tree that holds the entry.
 */
#include "log_service.h"

#include <json/json.h>

#include "orvex/text.h"

namespace orvex::keyserver {
namespace {

namespace merkle = cryptobox::merkle;

// Each hash becomes one Base64 string, in the order of the list, which is the order the proof is
// checked in.
Json::Value hashes(const std::vector<merkle::Hash>& list) {
  Json::Value array(Json::arrayValue);
  for (const merkle::Hash& hash : list) array.append(util::base64::encode(hash));
  return array;
}

// A tree size or an index: a plain JSON integer, not negative.
std::optional<std::uint64_t> number(const Values& request, const char* key, bool required) {
  if (!request.isMember(key)) {
    if (required) throw LogRequestError(std::string("Missing field \"") + key + "\".");
    return std::nullopt;
  }
  const Json::Value& value = request[key];
  // The type test refuses what jsoncpp would otherwise convert, such as 5.0 or "5"; isUInt64 then
  // refuses negatives, so -1 throws as well.
  if ((value.type() != Json::intValue && value.type() != Json::uintValue) || !value.isUInt64())
    throw LogRequestError(std::string("Field \"") + key + "\" must be a non-negative integer.");
  return value.asUInt64();
}

}  // namespace

LogService::LogService(Store& store, cryptobox::CheckpointSigner signer)
    : store_(store), signer_(std::move(signer)) {}

bool LogService::serves(const std::string& path) {
  return path == CHECKPOINT_PATH || path == CONSISTENCY_PATH || path == ENTRIES_PATH;
}

const std::string& LogService::checkpoint(std::uint64_t size) {
  // The empty test is needed because cachedSize_ starts at 0, which is also a valid tree size; it
  // also makes forgetCheckpoint take effect. Only one signature is kept, so alternating sizes (a
  // consistency proof to 10, then a checkpoint at 12) sign on every call.
  if (cachedCheckpoint_.empty() || cachedSize_ != size) {
    cachedCheckpoint_ = signer_.sign(size, merkle::root(size, store_));
    cachedSize_ = size;
  }
  return cachedCheckpoint_;
}

Values LogService::handle(const std::string& path, const Values& request) {
  // One reading of the size is used for every bound below and for the default second size, so a
  // request is judged against a single tree.
  const std::uint64_t size = store_.logSize();
  Values answer;
  if (path == CHECKPOINT_PATH) {
    answer[CHECKPOINT] = checkpoint(size);
  } else if (path == CONSISTENCY_PATH) {
    const std::uint64_t first = *number(request, FIRST, true);
    // With no second size the proof runs to the current tree: in a log of 12 entries, first 8
    // gives the proof from 8 to 12 and the checkpoint of 12.
    const std::uint64_t second = number(request, SECOND, false).value_or(size);
    if (first > second || second > size) {
      throw LogRequestError("Tree sizes must satisfy first <= second <= " + std::to_string(size) +
                            ", the log's size.");
    }
    answer[PROOF] = hashes(merkle::consistencyProof(first, second, store_));
    // The checkpoint is for `second`, the tree the proof ends in, so its signed root is the one
    // the proof leads to.
    answer[CHECKPOINT] = checkpoint(second);
  } else {
    const std::uint64_t start = *number(request, START, true);
    const std::uint64_t end = *number(request, END, true);
    // The end is exclusive, and start >= end is tested first so that end - start cannot wrap. With
    // 50 entries, start 10 and end 20 gives ten entries, start 10 and end 10 is refused, and start
    // 0 with end 1001 is refused as more than MAX_ENTRIES.
    if (start >= end || end - start > MAX_ENTRIES || end > size) {
      throw LogRequestError("Entries must satisfy start < end <= " + std::to_string(size) +
                            ", the log's size, and at most " + std::to_string(MAX_ENTRIES) +
                            " at once.");
    }
    Json::Value entries(Json::arrayValue);
    for (const IndexedLogEntry& stored : store_.logEntries(start, end)) {
      Json::Value entry;
      entry["index"] = Json::UInt64(stored.index);
      entry["event"] = stored.entry.event;
      entry["uid"] = stored.entry.uid;
      entry["certificate_sha256"] = util::base64::encode(stored.entry.certificateSha256);
      entry["eck"] = stored.entry.key;
      entry["time"] = Json::Int64(stored.entry.time);
      // Besides the decoded fields, each entry carries the Base64 of its leafData, the same bytes
      // that addProof sends as the lookup's leaf.
      entry["leaf"] = util::base64::encode(leafData(stored.entry));
      entries.append(entry);
    }
    answer[ENTRIES] = entries;
  }
  return answer;
}

void LogService::addProof(const std::string& uid, Values& answer) {
  const std::optional<std::uint64_t> index = store_.logIndex(uid);
  // A UID with no log entry leaves the answer as it was.
  if (!index) return;
  // Read after the index: the tree holds the entry.
  const std::uint64_t size = store_.logSize();
  const std::vector<IndexedLogEntry> entry = store_.logEntries(*index, *index + 1);
  // Anything but exactly one entry adds none of the members, so an answer never carries part of a
  // proof.
  if (entry.size() != 1) return;
  answer[LOG_INDEX] = Json::UInt64(*index);
  answer[LOG_TIME] = Json::Int64(entry.front().entry.time);
  answer[LOG_LEAF] = util::base64::encode(leafData(entry.front().entry));
  // The proof and the checkpoint are both made for `size`, so the proof leads to the signed root.
  answer[LOG_INCLUSION] = hashes(merkle::inclusionProof(*index, size, store_));
  answer[LOG_CHECKPOINT] = checkpoint(size);
}

}  // namespace orvex::keyserver
