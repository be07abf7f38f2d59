// JSON text into Values (util::json::decode), then every typed getter on
// every member and element, and the styled encoding of the result.
//
// Invariants: decode rejects only with orvex::Exception; no getter lets a
// JsonCpp error escape; the encoding of a decoded record of valid UTF-8
// decodes again to a record with the same encoding.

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

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    unsigned long point = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      length = 2;
      point = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      length = 3;
      point = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      length = 4;
      point = c & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      point = (point << 6) | (next & 0x3f);
    }
    if ((length == 3 && point < 0x800) || (length == 4 && point < 0x10000) || point > 0x10ffff ||
        (point >= 0xd800 && point <= 0xdfff)) {
      return false;
    }
    i += length;
  }
  return true;
}

// True when every member name and string in `value` is valid UTF-8.
bool allValidUtf8(const Json::Value& value) {
  if (value.isString()) return validUtf8(value.asString());
  if (value.isObject()) {
    for (const std::string& key : value.getMemberNames()) {
      if (!validUtf8(key) || !allValidUtf8(value[key])) return false;
    }
  }
  if (value.isArray()) {
    for (const Json::Value& element : value) {
      if (!allValidUtf8(element)) return false;
    }
  }
  return true;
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
  // Strings that are not valid UTF-8 (raw bytes, or lone surrogates written
  // as escapes) are not yet written losslessly by the encoder: its
  // stability is checked for valid text only.
  if (!allValidUtf8(values)) return 0;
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
