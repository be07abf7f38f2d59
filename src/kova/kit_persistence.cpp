#include "kova/kit_persistence.h"

#include "core/secret.h"
#include "kova/state_record.h"
#include "orvex/text.h"
#include "orvex/values.h"
#include "pki/crypto_util.h"

namespace orvex::kova {
namespace {

const std::string WRONG_VERSION = "Read file is not of same version of KOVA.";
const std::string KEY_CACHE = "KEY_CACHE";
const std::string REPLAY_PROTECTOR = "REPLAY_PROTECTOR";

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
                  const ReplayProtector& protector) {
  // The record and its text hold key bytes.
  Values record;
  const WipeOnExit<Json::Value> wipe_record(record);
  record[KEY_CACHE] = cache.save();
  record[REPLAY_PROTECTOR] = protector.save();
  std::string text = orvex::util::json::encode(record);
  const WipeOnExit<std::string> wipe_text(text);
  writeKitStream(out, password, text);
}

void loadKitState(std::istream& in, const std::string& password, SymKeyCache& cache,
                  ReplayProtector& protector) {
  std::string text = readKitStream(in, password);
  const WipeOnExit<std::string> wipe_text(text);
  SymKeyCache::Snapshot keys;
  ReplayProtector::Snapshot windows;
  try {
    Values record = orvex::util::json::decode(text);
    const WipeOnExit<Json::Value> wipe_record(record);
    Values cache_record = state::object(record, KEY_CACHE);
    const WipeOnExit<Json::Value> wipe_cache_record(cache_record);
    keys = SymKeyCache::parse(cache_record);
    windows = ReplayProtector::parse(state::object(record, REPLAY_PROTECTOR));
  } catch (const Exception& e) {
    throw IOException(std::string("Read state of KOVA is not valid: ") + e.what());
  }
  cache.restore(keys);
  protector.restore(windows);
}

}  // namespace orvex::kova
