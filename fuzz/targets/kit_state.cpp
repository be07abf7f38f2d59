// The Kit's saved state as it is read back: the stream (readKitStream:
// version line, Base64, AES-GCM under a fixed password) and the state record
// inside it (loadKitState: key cache and replay windows), then a use of the
// restored state.
//
// Input: one byte choosing the form, then the rest:
//   bit 0 clear: the rest is the stream itself;
//   bit 0 set:   the rest is the state record's text, sealed under the
//                password first, so that fuzzed records get past the tag.
// Invariants: rejections are orvex::Exceptions; a restored state saves and
// loads again to the same record.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz_support.h"
#include "kova/kit_persistence.h"
#include "kova/replay_protector.h"
#include "kova/sym_key_cache.h"
#include "orvex/exception.h"
#include "orvex/text.h"
#include "orvex/values.h"

namespace {

using namespace orvex::kova;

const std::string PASSWORD = "fuzz-kit-state-password-32-bytes";  // 32 bytes: AES-256
constexpr int REPLAY_WINDOW = 64;

// The record a cache and protector save, as text (the stream's inside).
std::string savedRecord(SymKeyCache& cache, const ReplayProtector& protector) {
  std::ostringstream out;
  saveKitState(out, PASSWORD, cache, protector);
  std::istringstream in(out.str());
  return readKitStream(in, PASSWORD);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kova_fuzz::quietLog();
  kova_fuzz::Reader input(data, size);
  const bool seal = (input.byte() & 1) != 0;
  std::string stream = input.rest();
  if (seal) {
    std::ostringstream sealed;
    writeKitStream(sealed, PASSWORD, stream);
    stream = sealed.str();
  }

  SymKeyCache cache;
  ReplayProtector protector(REPLAY_WINDOW);
  try {
    std::istringstream in(stream);
    loadKitState(in, PASSWORD, cache, protector);
  } catch (const orvex::Exception&) {
    return 0;
  }

  const std::string first = savedRecord(cache, protector);
  SymKeyCache again;
  ReplayProtector againProtector(REPLAY_WINDOW);
  std::ostringstream out;
  saveKitState(out, PASSWORD, cache, protector);
  std::istringstream in(out.str());
  loadKitState(in, PASSWORD, again, againProtector);
  kova_fuzz::check(savedRecord(again, againProtector) == first, "a restored state saves the same");

  // A restored state in use: replay checks under every saved window.
  const orvex::Values record = orvex::util::json::decode(first);
  orvex::JSONArray windows;
  record.getValues("REPLAY_PROTECTOR").getJSONArray("WINDOWS", windows);
  for (Json::ArrayIndex i = 0; i < windows.size(); ++i) {
    const std::string keyID = orvex::util::base64::decode(windows[i]["KEY_ID"].asString());
    for (unsigned long nonce : {0ul, 1ul, 63ul, 64ul, 4294967295ul}) {
      try {
        protector.check(keyID, Nonce(nonce));
      } catch (const orvex::Exception&) {
      }
    }
  }
  return 0;
}
