/*
 * Values and JSONArray are thin layers over Json::Value that give typed access to the members or
 * elements of JSON records. Each getter comes in two kinds. One throws NoSuchElementException with
 * a missing-key or wrong-type message. The other writes to an out parameter and returns whether
 * the member or element was there with the asked type. Lookups go through member() or
 * findMember(), which treat any non-object as having no members, so asking a string or an array
 * for a key is reported as a missing key.
 */
#include "orvex/values.h"

#include <utility>

#include "orvex/exception.h"

namespace orvex {
namespace {

NoSuchElementException missingKey(const std::string& key) {
  return NoSuchElementException("Key '" + key + "' does not exist in map.");
}

NoSuchElementException wrongType(const std::string& key, const char* what) {
  return NoSuchElementException("Key '" + key + "' is not " + what);
}

// Looks a member up, or throws the "does not exist" message. Works on any
// value: only objects have members.
const Json::Value& member(const Values& values, const std::string& key) {
  // A non-object gets the same message as an absent member.
  if (!values.isObject()) throw missingKey(key);
  // find() with begin and end pointers takes the key by its length, so the whole key is matched
  // even when it holds a NUL byte.
  const Json::Value* found = values.find(key.data(), key.data() + key.size());
  if (found == nullptr) throw missingKey(key);
  return *found;
}

// The member, or null when there is none. The getters with a fallback use
// it instead of the throwing getters: a missing member is their everyday
// case (every packet is asked for members it may lack), and an exception
// per question cost more than the rest of reading a packet's few members.
const Json::Value* findMember(const Values& values, const std::string& key) {
  if (!values.isObject()) return nullptr;
  return values.find(key.data(), key.data() + key.size());
}

// On a miss (no member, or a member of another type) out takes the fallback and false is returned,
// so out is set on every path.
template <typename T, typename Test, typename Convert>
bool memberGet(const Values& values, const std::string& key, T& out, const T& fallback, Test test,
               Convert convert) {
  const Json::Value* found = findMember(values, key);
  if (found != nullptr && test(*found)) {
    out = convert(*found);
    return true;
  }
  out = fallback;
  return false;
}

// Unlike memberGet, an out-of-range index or a non-array leaves out untouched. An element of
// another type sets out to the fallback only when one is given, which the array and object getters
// do not do.
template <typename T, typename Test, typename Convert>
bool arrayGet(const Json::Value& array, const int& index, T& out, const T* fallback, Test test,
              Convert convert) {
  // A negative index cast to unsigned becomes a huge value and fails the size check; with 32-bit
  // unsigned, -1 becomes 4294967295.
  if (!array.isArray() || static_cast<unsigned>(index) >= array.size()) return false;
  const Json::Value& element = array[static_cast<Json::ArrayIndex>(index)];
  if (test(element)) {
    out = convert(element);
    return true;
  }
  if (fallback != nullptr) out = *fallback;
  return false;
}

}  // namespace

// Copies the whole tree; the rvalue overload below moves from its argument instead.
Values::Values(const Json::Value& value) : Json::Value(value) {}

Values::Values(Json::Value&& value) noexcept : Json::Value(std::move(value)) {}

// Assigning through operator[] turns the null root into a one-member object.
Values Values::init(const std::string& key, const std::string& value) {
  Values values;
  values[key] = Json::Value(value);
  return values;
}

bool Values::containsKey(const std::string& key) const {
  return isObject() && find(key.data(), key.data() + key.size()) != nullptr;
}

// Presence is checked first, so a missing key answers false instead of throwing from member().
#define ORVEX_CONTAINS(Name, test)                      \
  bool Values::Name(const std::string& key) const {     \
    if (!containsKey(key)) return false;                \
    return member(*this, key).test();                   \
  }
// JsonCpp's is* tests go by value range: isInt is false for 3000000000, and isDouble is true for
// any number, integers included.
ORVEX_CONTAINS(containsString, isString)
ORVEX_CONTAINS(containsInt, isInt)
ORVEX_CONTAINS(containsDouble, isDouble)
ORVEX_CONTAINS(containsBool, isBool)
ORVEX_CONTAINS(containsValues, isObject)
#undef ORVEX_CONTAINS

std::string Values::getString(const std::string& key) const {
  // member() throws the missing-key message first; the type check after it gives the wrong-type
  // message.
  const Json::Value& value = member(*this, key);
  if (!value.isString()) throw wrongType(key, "a string.");
  return value.asString();
}

int Values::getInt(const std::string& key) const {
  const Json::Value& value = member(*this, key);
  // isInt accepts any number that fits int exactly, so 5.0 read from JSON passes and asInt returns
  // 5.
  if (!value.isInt()) throw wrongType(key, "an integer.");
  return value.asInt();
}

double Values::getDouble(const std::string& key) const {
  const Json::Value& value = member(*this, key);
  if (!value.isDouble()) throw wrongType(key, "a double.");
  return value.asDouble();
}

bool Values::getBool(const std::string& key) const {
  const Json::Value& value = member(*this, key);
  if (!value.isBool()) throw wrongType(key, "a boolean.");
  return value.asBool();
}

JSONArray Values::getJSONArray(const std::string& key) const {
  const Json::Value& value = member(*this, key);
  if (!value.isArray()) throw wrongType(key, "a JSONArray.");
  // Returns a copy of the nested array; changes to it do not reach this record.
  return JSONArray(value);
}

Values Values::getValues(const std::string& key) const {
  const Json::Value& value = member(*this, key);
  if (!value.isObject()) throw wrongType(key, "a Values object.");
  return Values(value);
}

// These getters never throw for a missing member, a wrong type or a record that is not an object.
bool Values::getString(const std::string& key, std::string& out,
                       const std::string& fallback) const {
  return memberGet(
      *this, key, out, fallback, [](const Json::Value& v) { return v.isString(); },
      [](const Json::Value& v) { return v.asString(); });
}

bool Values::getInt(const std::string& key, int& out, const int& fallback) const {
  return memberGet(
      *this, key, out, fallback, [](const Json::Value& v) { return v.isInt(); },
      [](const Json::Value& v) { return v.asInt(); });
}

bool Values::getDouble(const std::string& key, double& out, const double& fallback) const {
  return memberGet(
      *this, key, out, fallback, [](const Json::Value& v) { return v.isDouble(); },
      [](const Json::Value& v) { return v.asDouble(); });
}

bool Values::getBool(const std::string& key, bool& out, const bool& fallback) const {
  return memberGet(
      *this, key, out, fallback, [](const Json::Value& v) { return v.isBool(); },
      [](const Json::Value& v) { return v.asBool(); });
}

// Unlike the scalar getters with a fallback, out is left unchanged on a miss.
bool Values::getJSONArray(const std::string& key, JSONArray& out) const {
  const Json::Value* found = findMember(*this, key);
  if (found == nullptr || !found->isArray()) return false;
  out = JSONArray(*found);
  return true;
}

bool Values::getValues(const std::string& key, Values& out) const {
  const Json::Value* found = findMember(*this, key);
  if (found == nullptr || !found->isObject()) return false;
  out = Values(*found);
  return true;
}

JSONArray::JSONArray(Json::Value value) : Json::Value(std::move(value)) {}

// fallback is taken by value and passed to arrayGet by address. It is applied only when the
// element exists with another type.
bool JSONArray::getString(const int& index, std::string& out, std::string fallback) const {
  return arrayGet<std::string>(
      *this, index, out, &fallback, [](const Json::Value& v) { return v.isString(); },
      [](const Json::Value& v) { return v.asString(); });
}

bool JSONArray::getInt(const int& index, int& out, int fallback) const {
  return arrayGet<int>(
      *this, index, out, &fallback, [](const Json::Value& v) { return v.isInt(); },
      [](const Json::Value& v) { return v.asInt(); });
}

bool JSONArray::getDouble(const int& index, double& out, double fallback) const {
  return arrayGet<double>(
      *this, index, out, &fallback, [](const Json::Value& v) { return v.isDouble(); },
      [](const Json::Value& v) { return v.asDouble(); });
}

bool JSONArray::getBool(const int& index, bool& out, bool fallback) const {
  return arrayGet<bool>(
      *this, index, out, &fallback, [](const Json::Value& v) { return v.isBool(); },
      [](const Json::Value& v) { return v.asBool(); });
}

// There is no fallback here, so a miss of any kind leaves out as it was.
bool JSONArray::getJSONArray(const int& index, JSONArray& out) const {
  return arrayGet<JSONArray>(
      *this, index, out, nullptr, [](const Json::Value& v) { return v.isArray(); },
      [](const Json::Value& v) { return JSONArray(v); });
}

bool JSONArray::getValues(const int& index, Values& out) const {
  return arrayGet<Values>(
      *this, index, out, nullptr, [](const Json::Value& v) { return v.isObject(); },
      [](const Json::Value& v) { return Values(v); });
}

}  // namespace orvex
