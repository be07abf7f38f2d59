// The relay's reader of plain puts (RecordMembers) against the general
// JSON parser, on any text.
//
// Invariants: whatever RecordMembers takes, the general parser reads as an
// object with the same top-level members, each plain string the same; the
// record text it keeps ("ticket" left out, white space dropped) reads as
// the same record; and it never reads past the text or crashes.

#include <json/writer.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "orvex/exception.h"
#include "orvex/values.h"
#include "relay/record_members.h"

namespace {

std::string compact(const Json::Value& value) {
  static const Json::StreamWriterBuilder builder = [] {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return b;
  }();
  return Json::writeString(builder, value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = kova_fuzz::text(data, size);
  orvex::relay::RecordMembers members;
  if (!members.read(text)) return 0;
  orvex::Values parsed;
  try {
    parsed = orvex::util::json::decode(text);
  } catch (const orvex::Exception&) {
    kova_fuzz::check(false, "a text RecordMembers took does not parse");
  }
  kova_fuzz::check(parsed.isObject(), "a text RecordMembers took is not an object");
  for (const auto& name : parsed.getMemberNames()) {
    const auto* member = members.find(name);
    kova_fuzz::check(member != nullptr, "a member the parser found is missing");
    const auto plain = members.plainString(name);
    if (plain) {
      kova_fuzz::check(parsed[name].isString() && parsed[name].asString() == *plain,
                       "a plain string reads differently");
    }
  }
  const std::string kept = "{\"ticket\":\"1\"" + members.textAfterFirst({}, "ticket");
  orvex::Values reread;
  try {
    reread = orvex::util::json::decode(kept);
  } catch (const orvex::Exception&) {
    kova_fuzz::check(false, "the kept record text does not parse");
  }
  parsed["ticket"] = "1";
  kova_fuzz::check(compact(reread) == compact(parsed), "the kept record is another record");
  return 0;
}
