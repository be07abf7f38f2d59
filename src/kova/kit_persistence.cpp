/*
 * Turns the Kit's key cache and replay windows into a sealed JSON state stream and back. It also
 * builds and replays the journal records that describe changes made since that state was written.
 * saveKitState and loadKitState go through writeKitStream and readKitStream. The event builders
 * produce the JSON texts that a KitJournal seals, and replayEvents applies them to a cache and
 * protector. WipeOnExit wipes JSON values and texts that hold key bytes when their scope ends.
 */
#include "kova/kit_persistence.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "core/secret.h"
#include "kova/constants.h"
#include "kova/state_record.h"
#include "orvex/text.h"
#include "orvex/values.h"
#include "pki/crypto_util.h"

namespace orvex::kova {
namespace {

const std::string WRONG_VERSION = "Read file is not of same version of KOVA.";
const std::string KEY_CACHE = "KEY_CACHE";
const std::string REPLAY_PROTECTOR = "REPLAY_PROTECTOR";
const std::string RESUME_POINT = "RESUME_POINT";
// Journal records.
const std::string EVENT = "EVENT";
// This is the value of the EVENT field for an accepted nonce. It shares its text with the NONCE
// field name, but one is a value and the other a key.
const std::string NONCE_ACCEPTED = "NONCE";
const std::string KEYS = "KEYS";
const std::string SENDER = "SENDER";
const std::string NONCE = "NONCE";
const std::string TIME = "TIME";  // optional: older journals have none
const std::string FORGET = "FORGET";
const std::string NAMESPACE = "NAMESPACE";

using orvex::util::WipeOnExit;

}  // namespace

void writeKitStream(std::ostream& out, const std::string& password, const std::string& state) {
  orvex::util::writeSealedStream(out, KOVA_FILE_VERSION, password, state,
                                 "Could not write the state of KOVA.");
}

std::string readKitStream(std::istream& in, const std::string& password) {
  return orvex::util::readSealedStream(in, KOVA_FILE_VERSION, password, WRONG_VERSION);
}

void saveKitState(std::ostream& out, const std::string& password, SymKeyCache& cache,
                  const ReplayProtector& protector, const std::string& resumePoint) {
  // The record and its text hold key bytes.
  Values record;
  const WipeOnExit<Json::Value> wipe_record(record);
  record[KEY_CACHE] = cache.save();
  record[REPLAY_PROTECTOR] = protector.save();
  // An empty resume point is left out, and loadKitState reads a missing one back as empty.
  if (!resumePoint.empty()) record[RESUME_POINT] = resumePoint;
  std::string text = orvex::util::json::encode(record);
  const WipeOnExit<std::string> wipe_text(text);
  writeKitStream(out, password, text);
}

std::string loadKitState(std::istream& in, const std::string& password, SymKeyCache& cache,
                         ReplayProtector& protector) {
  std::string text = readKitStream(in, password);
  const WipeOnExit<std::string> wipe_text(text);
  SymKeyCache::Snapshot keys;
  ReplayProtector::Snapshot windows;
  std::string resumePoint;
  // Everything is parsed into locals first and restored only after the whole record has been read.
  // A bad state therefore leaves `cache` and `protector` as they were.
  try {
    Values record = orvex::util::json::decode(text);
    const WipeOnExit<Json::Value> wipe_record(record);
    Values cache_record = state::object(record, KEY_CACHE);
    const WipeOnExit<Json::Value> wipe_cache_record(cache_record);
    keys = SymKeyCache::parse(cache_record);
    windows = ReplayProtector::parse(state::object(record, REPLAY_PROTECTOR));
    // Optional: states written before it was kept have none.
    record.getString(RESUME_POINT, resumePoint, "");
  } catch (const Exception& e) {
    // Only faults in the record are wrapped. Those from readKitStream, above the try, pass through
    // with their own text.
    throw IOException(std::string("Read state of KOVA is not valid: ") + e.what());
  }
  cache.restore(keys);
  protector.restore(windows);
  return resumePoint;
}

std::string nonceEvent(const std::string& keyID, const std::string& sender, const Nonce& nonce,
                       std::int64_t when) {
  Values record;
  // A negative time is left out, so on replay the key is not marked as used and the protector gets
  // no time.
  if (when >= 0) record[TIME] = Json::UInt64{static_cast<std::uint64_t>(when)};
  record[EVENT] = NONCE_ACCEPTED;
  record[Constants::KEY_ID] = orvex::util::base64::encode(keyID);
  record[SENDER] = orvex::util::base64::encode(sender);
  record[NONCE] = Json::UInt64{static_cast<unsigned long>(nonce)};
  return orvex::util::json::encode(record);
}

std::string forgetEvent(const std::string& ns) {
  Values record;
  record[EVENT] = FORGET;
  // Base64 lets any bytes of the namespace travel inside JSON text.
  record[NAMESPACE] = orvex::util::base64::encode(ns);
  return orvex::util::json::encode(record);
}

std::string keysEvent(const Values& cacheRecord) {
  Values record;
  // The record holds a copy of the key record. The returned text is not wiped here.
  const WipeOnExit<Json::Value> wipe_record(record);
  record[EVENT] = KEYS;
  record[KEY_CACHE] = cacheRecord;
  return orvex::util::json::encode(record);
}

void replayEvents(const std::vector<std::string>& records, SymKeyCache& cache,
                  ReplayProtector& protector) {
  for (const std::string& text : records) {
    try {
      Values record = orvex::util::json::decode(text);
      const WipeOnExit<Json::Value> wipe_record(record);
      const std::string event = state::string(record, EVENT);
      if (event == NONCE_ACCEPTED) {
        const std::string keyID = state::bytes(record, Constants::KEY_ID);
        std::optional<std::int64_t> when;
        if (record.isMember(TIME)) {
          when = static_cast<std::int64_t>(
              std::min<unsigned long>(state::unsignedNumber(record, TIME), INT64_MAX));
          cache.used(keyID, *when);
        }
        protector.recordAccepted(keyID, state::bytes(record, SENDER),
                                 Nonce(state::unsignedNumber(record, NONCE)), when);
      } else if (event == FORGET) {
        // The cache forgets the namespace first, and the protector is given its result.
        protector.forget(cache.forgetNamespace(state::bytes(record, NAMESPACE)));
      } else if (event == KEYS) {
        Values cacheRecord = state::object(record, KEY_CACHE);
        const WipeOnExit<Json::Value> wipe_cache_record(cacheRecord);
        // A keys record goes through the same parse and restore as a loaded state.
        cache.restore(SymKeyCache::parse(cacheRecord));
      } else {
        state::malformed(EVENT);
      }
    } catch (const Exception& e) {
      throw IOException(std::string("Read journal of KOVA is not valid: ") + e.what());
    }
  }
}

}  // namespace orvex::kova
