// A record's body is encoded before its ticket is known and completed by
// the store that hands the ticket out: the completed body must be the
// encoder's own text for the ticketed record, whatever the ticket and the
// record's length (Base64 groups and line breaks fall where they would).

#include "relay/record_text.h"

#include <gtest/gtest.h>
#include <json/writer.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "orvex/values.h"
#include "outbox/util.h"

namespace {

using orvex::Values;
using orvex::outbox::Util;

std::string compactJson(const Values& record) {
  Json::StreamWriterBuilder compact;
  compact["indentation"] = "";
  return Json::writeString(compact, record);
}

TEST(RecordTextTest, ATicketedTailIsTheEncodingOfTheWholeRecord) {
  const std::int64_t tickets[] = {
      1, 9, 10, 123456, std::int64_t{1} << 53, std::numeric_limits<std::int64_t>::max()};
  // Lengths around Base64 groups (3 bytes) and lines (54 bytes).
  for (std::size_t length = 0; length < 130; ++length) {
    Values record;
    record["target"] = "~receiver";
    record["payload"] = Values::init("text", std::string(length, 'x'));
    record["ticket"] = "stale";  // a client's own "ticket" is replaced
    const std::string tail = orvex::relay::recordTail(record);
    for (const std::int64_t ticket : tickets) {
      SCOPED_TRACE("length " + std::to_string(length) + ", ticket " + std::to_string(ticket));
      const std::string body = orvex::relay::bodyWithTicket(ticket, tail);
      EXPECT_EQ(body.size(), orvex::relay::bodyLength(tail));
      ASSERT_EQ(body[0], Util::BODY_MARK);
      // The encoder's text of the same characters: same groups, same lines.
      const std::string text = Util::base64Decode(body.substr(1), true);
      EXPECT_EQ(body.substr(1), Util::base64Encode(text, true));
      const Values decoded = orvex::util::json::decode(text);
      Values expected = record;
      expected["ticket"] = std::to_string(ticket);
      EXPECT_EQ(compactJson(decoded), compactJson(expected));
    }
  }
}

TEST(RecordTextTest, ARecordWithOnlyATicketIsWholeJson) {
  const Values empty{Json::Value(Json::objectValue)};
  const std::string body = orvex::relay::bodyWithTicket(7, orvex::relay::recordTail(empty));
  const Values decoded = orvex::util::json::decode(Util::base64Decode(body.substr(1), true));
  EXPECT_EQ(compactJson(decoded), R"({"ticket":"7"})");
  EXPECT_THROW(orvex::relay::recordTail(Values()), std::invalid_argument) << "not an object";
}

}  // namespace
