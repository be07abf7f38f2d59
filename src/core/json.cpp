#include <json/reader.h>
#include <json/writer.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string_view>

#include "core/utf8.h"
#include "orvex/exception.h"
#include "orvex/values.h"

namespace orvex::util::json {
namespace {

// Length of the UTF-8 sequence at `text[at]` when it is well formed (RFC
// 3629: shortest form, no surrogates, at most U+10FFFF), otherwise 0.
std::size_t sequenceLength(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xbf;  // range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // no overlong forms
    if (lead == 0xed) high = 0x9f;  // no surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;   // no overlong forms
    if (lead == 0xf4) high = 0x8f;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() - at < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return length;
}

}  // namespace

bool isUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = sequenceLength(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

namespace {

// Where the first string or member name that is not UTF-8 sits in `value`:
// the path of member names and element indexes ("/a/0/b"), and whether it
// is a member name (of the object at that path) or a string value.
struct Fault {
  std::string path;
  bool member_name = false;
};

std::optional<Fault> findNonUtf8(const Json::Value& value) {
  if (value.isString()) {
    const char* begin = nullptr;
    const char* end = nullptr;
    if (value.getString(&begin, &end) &&
        !isUtf8(std::string_view(begin, static_cast<std::size_t>(end - begin)))) {
      return Fault{};
    }
  } else if (value.isArray()) {
    for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
      if (auto fault = findNonUtf8(value[i])) {
        fault->path = "/" + std::to_string(i) + fault->path;
        return fault;
      }
    }
  } else if (value.isObject()) {
    for (auto member = value.begin(); member != value.end(); ++member) {
      const char* end = nullptr;
      const char* name = member.memberName(&end);
      const std::string_view view(name, static_cast<std::size_t>(end - name));
      if (!isUtf8(view)) return Fault{"", true};
      if (auto fault = findNonUtf8(*member)) {
        fault->path = "/" + std::string(view) + fault->path;
        return fault;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::string encode(const Values& values) {
  // The writer would swallow or replace bytes that are not UTF-8 (and two
  // member names could then come out as one): such text is refused instead.
  if (const auto fault = findNonUtf8(values)) {
    const std::string path = fault->path.empty() ? "/" : fault->path;
    throw IllegalArgumentException(
        "Cannot encode JSON: " +
        (fault->member_name ? "a member name in " + path : "the string at " + path) +
        " is not valid UTF-8.");
  }
  // The default StreamWriterBuilder gives the styled, tab-indented,
  // key-sorted form that peers and signatures rely on.
  // A writer keeps no state between documents; one per thread saves making
  // it from the builder's settings for every record.
  thread_local const std::unique_ptr<Json::StreamWriter> writer(
      Json::StreamWriterBuilder().newStreamWriter());
  std::ostringstream out;
  writer->write(values, &out);
  return std::move(out).str();
}

Values decode(const std::string& text) {
  // A reader keeps no state between documents; one per thread saves building
  // it for every packet.
  // Comments are accepted but dropped: kept, the writer would put a
  // sender's comments into every record encoded from this one, and not
  // always in the form they came (a carriage return inside one changes).
  thread_local const std::unique_ptr<Json::CharReader> reader([] {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    return builder.newCharReader();
  }());
  Json::Value root;
  std::string errors;
  bool parsed = false;
  try {
    parsed = reader->parse(text.data(), text.data() + text.size(), &root, &errors);
  } catch (const Json::Exception& e) {
    // The reader throws instead of returning false for some inputs (nesting
    // deeper than its stack limit).
    errors = e.what();
  }
  if (!parsed) throw Exception("Could not parse JSON: " + errors);
  // Taken over rather than copied: a record may hold key bytes, and a copy
  // left behind would not be wiped.
  Values values;
  values.swap(root);
  return values;
}

}  // namespace orvex::util::json
