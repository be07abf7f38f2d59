// A configuration file (PropertyStore::load) followed by every typed
// conversion of every setting and the Kit's start-up checks.
//
// Invariants: conversions fail only with BadPropertyException, the checks
// only with PropertyStore::BadFormatException; a value that converts to int
// converts to long with the same value.

#include "orvex/property_store.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "kova/kit_configuration.h"

namespace {

template <typename T>
bool convert(const orvex::Property& property, T& out) {
  try {
    out = static_cast<T>(property);
    return true;
  } catch (const orvex::Property::BadPropertyException&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kova_fuzz::quietLog();
  static const std::string path = kova_fuzz::scratchPath("settings.conf");
  kova_fuzz::writeFile(path, kova_fuzz::text(data, size));
  const orvex::PropertyStore store = orvex::PropertyStore::load(path);
  for (const auto& [key, property] : store.entries()) {
    kova_fuzz::check(store.contains(key), "every entry is contained");
    int asInt = 0;
    long asLong = 0;
    double asDouble = 0;
    bool asBool = false;
    const bool isInt = convert(property, asInt);
    const bool isLong = convert(property, asLong);
    convert(property, asDouble);
    convert(property, asBool);
    kova_fuzz::check(!isInt || (isLong && asLong == asInt), "an int is a long of the same value");
    kova_fuzz::check(static_cast<const std::string&>(store[key]) == property.text(),
                     "lookup gives the stored text");
  }
  try {
    orvex::kova::checkConfiguration(store);
  } catch (const orvex::PropertyStore::BadFormatException&) {
  }
  return 0;
}
