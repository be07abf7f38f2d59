/*
 * Typed readers for members of a saved-state JSON record. Each one fetches a single member and
 * checks its type. On any failure it calls malformed, which throws, so a caller gets either a
 * usable value or an IllegalArgumentException naming the member.
 */
#include "kova/state_record.h"

#include "orvex/text.h"

namespace orvex::kova::state {

void malformed(const std::string& member) {
  throw IllegalArgumentException("Saved state: " + member + " is missing or malformed.");
}

Values object(const Values& record, const std::string& member) {
  Values out;
  if (!record.getValues(member, out)) malformed(member);
  return out;
}

std::vector<Values> objects(const Values& record, const std::string& member) {
  JSONArray array;
  if (!record.getJSONArray(member, array)) malformed(member);
  std::vector<Values> out;
  out.reserve(array.size());
  for (Json::ArrayIndex i = 0; i < array.size(); ++i) {
    Values element;
    if (!array.getValues(static_cast<int>(i), element)) malformed(member);
    out.push_back(std::move(element));
  }
  return out;
}

std::string string(const Values& record, const std::string& member) {
  std::string out;
  if (!record.getString(member, out, "")) malformed(member);
  return out;
}

// Decoding and then re-encoding must give back exactly the stored text. This rejects padding
// variants and stray characters that a lenient decoder would accept.
std::string bytes(const Values& record, const std::string& member) {
  const std::string text = string(record, member);
  std::string out = orvex::util::base64::decode(text);
  if (orvex::util::base64::encode(out) != text) malformed(member);
  return out;
}

unsigned long unsignedNumber(const Values& record, const std::string& member) {
  // Presence and object type are checked before indexing. Negative, fractional and string values
  // all fail isUInt64.
  if (!record.isObject() || !record.isMember(member)) malformed(member);
  const Json::Value& value = record[member];
  if (!value.isUInt64()) malformed(member);
  return static_cast<unsigned long>(value.asUInt64());
}

}  // namespace orvex::kova::state
