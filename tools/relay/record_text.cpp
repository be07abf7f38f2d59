#include "record_text.h"

#include <json/writer.h>

#include "outbox/util.h"

namespace orvex::relay {
namespace {

const Json::StreamWriterBuilder& compactWriter() {
  static const Json::StreamWriterBuilder builder = [] {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return b;
  }();
  return builder;
}

}  // namespace

std::string encodeBody(const Values& record) {
  return std::string(1, outbox::Util::BODY_MARK) +
         outbox::Util::base64Encode(Json::writeString(compactWriter(), record), true);
}

}  // namespace orvex::relay
