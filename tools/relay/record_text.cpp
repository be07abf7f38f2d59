#include "record_text.h"

#include <json/writer.h>

#include <stdexcept>

#include "outbox/util.h"
#include "relay_protocol.h"

namespace orvex::relay {
namespace {

using outbox::Util;

const Json::StreamWriterBuilder& compactWriter() {
  static const Json::StreamWriterBuilder builder = [] {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return b;
  }();
  return builder;
}

// Bytes of JSON that Base64 turns into exactly one line of the encoder's
// output (72 characters): three bytes per four characters.
constexpr std::size_t HEAD_BYTES = Util::BASE64_LINE_LENGTH / 4 * 3;
// The encoded head: one full line and its line feed.
constexpr std::size_t ENCODED_HEAD = Util::BASE64_LINE_LENGTH + 1;

}  // namespace

std::string encodeBody(const Values& record) {
  const std::string text = Json::writeString(compactWriter(), record);
  std::string body(1, Util::BODY_MARK);
  Util::appendBase64(body, text, true);
  return body;
}

std::string recordTail(Values record) {
  if (!record.isObject()) throw std::invalid_argument("a record is a JSON object");
  record.removeMember(wire::TICKET);
  std::string text = Json::writeString(compactWriter(), record);
  // "{...}" without its "{"; the members that follow the ticket start with a
  // comma.
  text.erase(0, 1);
  if (text != "}") text.insert(0, 1, ',');
  return Util::base64Encode(text, true);
}

std::string recordTail(const RecordMembers& members,
                       std::initializer_list<std::string_view> omitted) {
  return Util::base64Encode(members.textAfterFirst(omitted, wire::TICKET), true);
}

std::string bodyWithTicket(std::int64_t ticket, const std::string& tail) {
  std::string head = "{\"" + std::string(wire::TICKET) + "\":\"" + std::to_string(ticket) + "\"";
  head.resize(HEAD_BYTES, ' ');
  std::string body;
  body.reserve(bodyLength(tail));
  body.push_back(Util::BODY_MARK);
  Util::appendBase64(body, head, true);
  body += tail;
  return body;
}

std::size_t bodyLength(const std::string& tail) { return 1 + ENCODED_HEAD + tail.size(); }

}  // namespace orvex::relay
