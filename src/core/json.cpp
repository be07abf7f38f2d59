#include <json/reader.h>
#include <json/writer.h>

#include <array>
#include <charconv>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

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

// Puts "/step" in front of `path`. Built by appending: GCC 12 warns falsely
// (-Wrestrict) on `"/" + string + string` once it is inlined here.
void prependStep(std::string& path, std::string_view step) {
  std::string joined;
  joined.reserve(1 + step.size() + path.size());
  joined.push_back('/');
  joined.append(step);
  joined.append(path);
  path = std::move(joined);
}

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
        prependStep(fault->path, std::to_string(i));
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
        prependStep(fault->path, view);
        return fault;
      }
    }
  }
  return std::nullopt;
}

// JsonCpp's styled writer (the default StreamWriterBuilder) for the
// documents records are made of, byte for byte, without its stream and
// per-string allocations: every opening brace or bracket of a nested value
// on a line of its own, members sorted by name, " : " between name and
// value, a tab per level, commas at line ends. It declines (write() returns
// false and the output is to be discarded) whatever it does not write the
// same way for certain: numbers with a fraction, strings or names with a
// character the writer escapes (a quote, a backslash, a control character,
// anything outside ASCII), and comments.
class PlainWriter {
 public:
  explicit PlainWriter(std::string& out) : out_(out) {}

  bool write(const Json::Value& root) {
    indented_ = true;
    indent_.clear();
    return value(root);
  }

 private:
  static bool plain(const char* begin, const char* end) {
    for (const char* c = begin; c != end; ++c) {
      const auto byte = static_cast<unsigned char>(*c);
      if (byte < 0x20 || byte > 0x7f || byte == '"' || byte == '\\') return false;
    }
    return true;
  }
  bool quoted(const char* begin, const char* end) {
    if (!plain(begin, end)) return false;
    out_.push_back('"');
    out_.append(begin, end);
    out_.push_back('"');
    return true;
  }
  void newLine() {
    out_.push_back('\n');
    out_.append(indent_);
  }
  void opening(char bracket) {
    if (!indented_) newLine();
    out_.push_back(bracket);
    indented_ = false;
  }
  void closing(char bracket) {
    indent_.pop_back();
    newLine();
    out_.push_back(bracket);
    indented_ = false;
  }
  template <typename Number>
  void number(Number n) {
    std::array<char, 24> digits{};
    const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), n);
    out_.append(digits.data(), written.ptr);
  }

  bool value(const Json::Value& v) {
    if (v.hasComment(Json::commentBefore) || v.hasComment(Json::commentAfterOnSameLine) ||
        v.hasComment(Json::commentAfter)) {
      return false;
    }
    switch (v.type()) {
      case Json::nullValue:
        out_ += "null";
        return true;
      case Json::intValue:
        number(v.asLargestInt());
        return true;
      case Json::uintValue:
        number(v.asLargestUInt());
        return true;
      case Json::booleanValue:
        out_ += v.asBool() ? "true" : "false";
        return true;
      case Json::stringValue: {
        const char* begin = nullptr;
        const char* end = nullptr;
        if (!v.getString(&begin, &end)) return false;
        return quoted(begin, end);
      }
      case Json::arrayValue:
        return array(v);
      case Json::objectValue:
        return object(v);
      case Json::realValue:
        return false;
    }
    return false;
  }

  bool object(const Json::Value& v) {
    if (v.empty()) {
      out_ += "{}";
      return true;
    }
    opening('{');
    indent_.push_back('\t');
    for (auto member = v.begin(); member != v.end(); ++member) {
      if (member != v.begin()) out_.push_back(',');
      const char* end = nullptr;
      const char* name = member.memberName(&end);
      newLine();
      if (!quoted(name, end)) return false;
      indented_ = false;
      out_ += " : ";
      if (!value(*member)) return false;
    }
    closing('}');
    return true;
  }

  bool array(const Json::Value& v) {
    if (v.empty()) {
      out_ += "[]";
      return true;
    }
    opening('[');
    indent_.push_back('\t');
    for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
      if (i != 0) out_.push_back(',');
      newLine();
      indented_ = true;  // a nested opening brace stays on this line
      if (!value(v[i])) return false;
      indented_ = false;
    }
    closing(']');
    return true;
  }

  std::string& out_;
  std::string indent_;
  bool indented_ = true;
};

}  // namespace

std::string encode(const Values& values) {
  std::string plain;
  if (PlainWriter(plain).write(values)) return plain;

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
