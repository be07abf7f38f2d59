// JSON text into Values (util::json::decode), then every typed getter on
// every member and element, and the styled encoding of the result.
//
// Invariants: decode rejects only with orvex::Exception; no getter lets a
// JsonCpp error escape; the encoding of a decoded record decodes again to a
// record with the same encoding.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "orvex/exception.h"
#include "orvex/values.h"

namespace {

void walk(const orvex::Values& values);

void walkArray(const orvex::JSONArray& array) {
  for (int i = 0; i <= static_cast<int>(array.size()); ++i) {  // one past the end too
    std::string s;
    int n = 0;
    double d = 0;
    bool b = false;
    orvex::JSONArray nestedArray;
    orvex::Values nested;
    array.getString(i, s, "");
    array.getInt(i, n, 0);
    array.getDouble(i, d, 0);
    array.getBool(i, b, false);
    if (array.getJSONArray(i, nestedArray)) walkArray(nestedArray);
    if (array.getValues(i, nested)) walk(nested);
  }
}

template <typename Get>
void thrown(Get get) {
  try {
    get();
  } catch (const orvex::NoSuchElementException&) {
  }
}

void walk(const orvex::Values& values) {
  if (!values.isObject()) {
    // Non-object tops have no members: presence tests are false, getters throw.
    kova_fuzz::check(!values.containsKey(""), "a non-object has no members");
    thrown([&] { return values.getString("x"); });
    return;
  }
  for (const std::string& key : values.getMemberNames()) {
    kova_fuzz::check(values.containsKey(key), "every member name is contained");
    values.containsString(key);
    values.containsInt(key);
    values.containsDouble(key);
    values.containsBool(key);
    thrown([&] { return values.getString(key); });
    thrown([&] { return values.getInt(key); });
    thrown([&] { return values.getDouble(key); });
    thrown([&] { return values.getBool(key); });
    std::string s;
    int n = 0;
    double d = 0;
    bool b = false;
    values.getString(key, s, "");
    values.getInt(key, n, 0);
    values.getDouble(key, d, 0);
    values.getBool(key, b, false);
    orvex::JSONArray array;
    if (values.getJSONArray(key, array)) walkArray(array);
    orvex::Values nested;
    if (values.getValues(key, nested)) {
      kova_fuzz::check(values.containsValues(key), "an object member is contained as Values");
      walk(nested);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kova_fuzz::quietLog();
  orvex::Values values;
  try {
    values = orvex::util::json::decode(kova_fuzz::text(data, size));
  } catch (const orvex::Exception&) {
    return 0;
  }
  walk(values);
  std::string encoded;
  try {
    encoded = orvex::util::json::encode(values);
  } catch (const orvex::Exception&) {
    return 0;  // text that cannot be written faithfully is refused, not changed
  }
  orvex::Values again;
  try {
    again = orvex::util::json::decode(encoded);
  } catch (const orvex::Exception&) {
    kova_fuzz::check(false, "the encoding of a decoded record decodes");
  }
  kova_fuzz::check(orvex::util::json::encode(again) == encoded, "encoding is stable");
  return 0;
}
