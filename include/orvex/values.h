#pragma once

#include <json/value.h>

#include <string>

#include "orvex/export.h"

namespace orvex {

class JSONArray;

// The JSON record of the whole library: a Json::Value (in practice an object)
// with presence tests and typed getters.
//
// Presence tests never throw. Throwing getters throw NoSuchElementException
// with "Key '<key>' does not exist in map." or a type message. A Values whose
// top level is not an object (an array, string or number from decoded text)
// has no members: presence tests return false and getters throw
// NoSuchElementException; JsonCpp's logic error never escapes.
class KOVA_EXPORT Values : public Json::Value {
 public:
  Values() = default;
  Values(const Json::Value& value);  // NOLINT: views a nested object as Values
  // Takes the value over without copying it (a member moved out of a record).
  Values(Json::Value&& value) noexcept;  // NOLINT: as above

  // A new record holding one string member key -> value.
  static Values init(const std::string& key, const std::string& value);

  bool containsKey(const std::string& key) const;
  bool containsString(const std::string& key) const;
  bool containsInt(const std::string& key) const;     // integral, fits int32
  bool containsDouble(const std::string& key) const;  // any number
  bool containsBool(const std::string& key) const;
  bool containsValues(const std::string& key) const;  // a JSON object

  std::string getString(const std::string& key) const;
  int getInt(const std::string& key) const;
  double getDouble(const std::string& key) const;
  bool getBool(const std::string& key) const;
  JSONArray getJSONArray(const std::string& key) const;
  Values getValues(const std::string& key) const;

  // Non-throwing forms: on success set `out` and return true; otherwise set
  // `out` to the fallback (where there is one) and return false.
  bool getString(const std::string& key, std::string& out, const std::string& fallback) const;
  bool getInt(const std::string& key, int& out, const int& fallback) const;
  bool getDouble(const std::string& key, double& out, const double& fallback) const;
  bool getBool(const std::string& key, bool& out, const bool& fallback) const;
  bool getJSONArray(const std::string& key, JSONArray& out) const;
  bool getValues(const std::string& key, Values& out) const;
};

// Companion of Values for JSON arrays. Getters return false for an index out
// of range (out untouched) or an element of another type (out = fallback for
// the scalar forms, untouched otherwise).
class KOVA_EXPORT JSONArray : public Json::Value {
 public:
  JSONArray() = default;
  JSONArray(Json::Value value);  // NOLINT: views a nested array

  bool getString(const int& index, std::string& out, std::string fallback) const;
  bool getInt(const int& index, int& out, int fallback) const;
  bool getDouble(const int& index, double& out, double fallback) const;
  bool getBool(const int& index, bool& out, bool fallback) const;
  bool getJSONArray(const int& index, JSONArray& out) const;
  bool getValues(const int& index, Values& out) const;
};

namespace util::json {

// JsonCpp's styled text: one member per line, tab indentation, " : " between
// key and value, keys in ascending byte order, no trailing line feed.
KOVA_EXPORT std::string encode(const Values& values);

// Parses JSON text (comments allowed, trailing text ignored). Throws
// orvex::Exception "Could not parse JSON: <parser message>" on bad text.
KOVA_EXPORT Values decode(const std::string& text);

}  // namespace util::json
}  // namespace orvex
