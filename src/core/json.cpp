#include <json/reader.h>
#include <json/writer.h>

#include <sstream>

#include "orvex/exception.h"
#include "orvex/values.h"

namespace orvex::util::json {

std::string encode(const Values& values) {
  // The default StreamWriterBuilder gives the styled, tab-indented,
  // key-sorted form that peers and signatures rely on.
  static const Json::StreamWriterBuilder builder;
  return Json::writeString(builder, values);
}

Values decode(const std::string& text) {
  // A reader keeps no state between documents; one per thread saves building
  // it for every packet.
  thread_local const std::unique_ptr<Json::CharReader> reader(
      Json::CharReaderBuilder().newCharReader());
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
  return Values(root);
}

}  // namespace orvex::util::json
