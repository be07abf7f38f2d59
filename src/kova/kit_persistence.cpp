#include "kova/kit_persistence.h"

#include <openssl/crypto.h>

#include "kova/state_record.h"
#include "orvex/text.h"
#include "orvex/values.h"
#include "pki/crypto_util.h"

namespace orvex::kova {
namespace {

const std::string WRONG_VERSION = "Read file is not of same version of KOVA.";
const std::string KEY_CACHE = "KEY_CACHE";
const std::string REPLAY_PROTECTOR = "REPLAY_PROTECTOR";

// Wipes a text holding key bytes when it goes out of scope.
class WipedText {
 public:
  explicit WipedText(std::string text) : text_(std::move(text)) {}
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  ~WipedText() { OPENSSL_cleanse(text_.data(), text_.size()); }
  const std::string& get() const { return text_; }

 private:
  std::string text_;
};

}  // namespace

void writeKitStream(std::ostream& out, const std::string& password, const std::string& state) {
  const std::string sealed = orvex::util::encrypt(password, state);
  out << KOVA_FILE_VERSION << '\n' << orvex::util::base64::encode(sealed);
  out.flush();
  if (!out) throw IOException("Could not write the state of KOVA.");
}

std::string readKitStream(std::istream& in, const std::string& password) {
  int version = 0;
  if (!(in >> version) || version != KOVA_FILE_VERSION || in.get() != '\n') {
    throw IOException(WRONG_VERSION);
  }
  std::string text;
  in >> text;
  return orvex::util::decrypt(password, orvex::util::base64::decode(text));
}

void saveKitState(std::ostream& out, const std::string& password, SymKeyCache& cache,
                  const ReplayProtector& protector) {
  Values record;
  record[KEY_CACHE] = cache.save();
  record[REPLAY_PROTECTOR] = protector.save();
  const WipedText text(orvex::util::json::encode(record));
  writeKitStream(out, password, text.get());
}

void loadKitState(std::istream& in, const std::string& password, SymKeyCache& cache,
                  ReplayProtector& protector) {
  const WipedText text(readKitStream(in, password));
  SymKeyCache::Snapshot keys;
  ReplayProtector::Snapshot windows;
  try {
    const Values record = orvex::util::json::decode(text.get());
    keys = SymKeyCache::parse(state::object(record, KEY_CACHE));
    windows = ReplayProtector::parse(state::object(record, REPLAY_PROTECTOR));
  } catch (const Exception& e) {
    throw IOException(std::string("Read state of KOVA is not valid: ") + e.what());
  }
  cache.restore(keys);
  protector.restore(windows);
}

}  // namespace orvex::kova
