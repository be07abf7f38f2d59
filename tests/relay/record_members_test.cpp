// The relay reads a plain put from its text, without a tree: what it takes
// must mean the same as the general parser's reading, and the record it
// stores must be the one the general parser's re-encoding would give.
// Whatever it does not vouch for goes to the general parser.

#include "relay/record_members.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvex/values.h"
#include "outbox/util.h"
#include "relay/record_text.h"

namespace {

using orvex::Values;
using orvex::outbox::Util;
using orvex::relay::RecordMembers;

// A record as a client writes it (the styled, key-sorted text).
Values clientRecord() {
  Values record;
  record["target"] = "~" + std::string(40, 'r');
  record["from"] = "~" + std::string(40, 's');
  record["myseq"] = "1734000000000000001";
  record["ack"] = "yes";
  record["putid"] = "AbCdEfGhIjK0000000000z";
  record["ticket"] = "99";  // a client's own is never kept
  Values payload;
  payload["text"] = "quote \" backslash \\ slash / tab \t line\n end";
  payload["n"] = 42;
  payload["neg"] = -7;
  payload["half"] = 0.5;
  payload["flag"] = true;
  payload["nothing"] = Json::Value();
  payload["list"] = Json::Value(Json::arrayValue);
  payload["list"].append(1);
  payload["list"].append("two");
  payload["list"].append(Json::Value(Json::objectValue));
  payload["deep"]["er"]["est"] = "x";
  record["payload"] = payload;
  return record;
}

TEST(RecordMembersTest, AClientsPutGivesTheTailOfItsTree) {
  const Values record = clientRecord();
  const std::string text = orvex::util::json::encode(record);  // styled, as sent
  RecordMembers members;
  ASSERT_TRUE(members.read(text)) << text;
  EXPECT_EQ(members.plainString("target"), record["target"].asString());
  EXPECT_EQ(members.find("payload")->kind, '{');
  EXPECT_EQ(members.find("nothing"), nullptr) << "only top-level members";
  EXPECT_FALSE(members.plainString("payload"));

  // Kept whole, and without the members an acknowledged put leaves behind.
  EXPECT_EQ(orvex::relay::recordTail(members, {}), orvex::relay::recordTail(record));
  Values withoutAck = record;
  withoutAck.removeMember("ack");
  withoutAck.removeMember("putid");
  EXPECT_EQ(orvex::relay::recordTail(members, {"ack", "putid"}),
            orvex::relay::recordTail(withoutAck));
}

TEST(RecordMembersTest, ReadsOnlyWhatItCanVouchFor) {
  struct Case {
    const char* text;
    bool taken;
  };
  const std::vector<Case> cases = {
      {R"({})", true},
      {" {\"a\" :\t[ 1 , -0.25 , \"b\" ] ,\n\"c\":{\"d\":null}} \n", true},
      {R"({"a":"\"\\\/\b\f\n\r\t"})", true},
      {R"({"a":"\u0041"})", false},          // \u escapes: the general parser's
      {"{\"a\":\"\xc3\xa9\"}", false},       // anything beyond ASCII
      {"{\"a\":\"\x01\"}", false},           // a raw control character
      {R"({"a":1,"a":2})", false},           // a name twice
      {R"({"a":1e3})", false},               // an exponent
      {R"({"a":1234567890123456})", false},  // more than 15 digits
      {R"({"a":012})", false},
      {R"({"a":-})", false},
      {R"({"a":.5})", false},
      {R"({"a":tru})", false},
      {R"({"a":1,})", false},
      {R"({"a":1} x)", false},     // trailing text
      {R"({"a":1}/*c*/)", false},  // a comment
      {R"({"a":1 // c
})",
       false},
      {R"([1])", false},
      {R"("a")", false},
      {R"({"a")", false},
      {R"({"a":"b)", false},
      {R"({'a':1})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    RecordMembers members;
    EXPECT_EQ(members.read(c.text), c.taken) << c.text;
  }
}

TEST(RecordMembersTest, NestingStopsAtTheLimitOfTheGeneralParser) {
  RecordMembers members;
  const std::string atLimit = "{\"a\":" + std::string(RecordMembers::MAX_DEPTH - 1, '[') +
                              std::string(RecordMembers::MAX_DEPTH - 1, ']') + "}";
  EXPECT_EQ(Util::nestingDepth(atLimit), RecordMembers::MAX_DEPTH);
  EXPECT_TRUE(members.read(atLimit));
  const std::string beyond = "{\"a\":" + std::string(RecordMembers::MAX_DEPTH, '[') +
                             std::string(RecordMembers::MAX_DEPTH, ']') + "}";
  EXPECT_FALSE(members.read(beyond));
}

TEST(RecordMembersTest, TooManyMembersGoToTheGeneralParser) {
  std::string text = "{";
  for (std::size_t i = 0; i <= RecordMembers::MAX_MEMBERS; ++i)
    text += (i == 0 ? "\"m" : ",\"m") + std::to_string(i) + "\":0";
  text += "}";
  RecordMembers members;
  EXPECT_FALSE(members.read(text));
}

}  // namespace
