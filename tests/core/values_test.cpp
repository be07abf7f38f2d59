#include <gtest/gtest.h>

#include "orvex/exception.h"
#include "orvex/values.h"

namespace orvex {
namespace {

Values sample() {
  return util::json::decode(R"({"A": 5, "S": "text", "big": 2147483648, "d": 1.5,
                                 "b": true, "arr": [1, "x"], "obj": {"k": "v"}})");
}

std::string messageOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const NoSuchElementException& e) {
    return e.what();
  }
  return "<no exception>";
}

TEST(ValuesGetters, MessagesNameTheKeyAndTheProblem) {
  const Values v = sample();
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {"string of number", [&] { v.getString("A"); }, "Key 'A' is not a string."},
      {"missing key", [&] { v.getString("B"); }, "Key 'B' does not exist in map."},
      {"int too large", [&] { v.getInt("big"); }, "Key 'big' is not an integer."},
      {"double of string", [&] { v.getDouble("S"); }, "Key 'S' is not a double."},
      {"bool of number", [&] { v.getBool("A"); }, "Key 'A' is not a boolean."},
      {"array of object", [&] { v.getJSONArray("obj"); }, "Key 'obj' is not a JSONArray."},
      {"missing values", [&] { v.getValues("none"); }, "Key 'none' does not exist in map."},
  };
  for (const auto& c : cases) EXPECT_EQ(messageOf(c.call), c.message) << c.name;
  EXPECT_THROW(v.getValues("arr"), NoSuchElementException);
}

TEST(ValuesGetters, TypedReadsAndPresenceTests) {
  const Values v = sample();
  EXPECT_EQ(v.getInt("A"), 5);
  EXPECT_EQ(v.getString("S"), "text");
  EXPECT_DOUBLE_EQ(v.getDouble("d"), 1.5);
  EXPECT_DOUBLE_EQ(v.getDouble("A"), 5.0);
  EXPECT_TRUE(v.getBool("b"));
  EXPECT_EQ(v.getValues("obj").getString("k"), "v");
  EXPECT_EQ(v.getJSONArray("arr").size(), 2u);

  EXPECT_FALSE(v.containsInt("big"));
  EXPECT_TRUE(v.containsDouble("big"));
  EXPECT_TRUE(v.containsValues("obj"));
  EXPECT_FALSE(v.containsValues("arr"));
  EXPECT_FALSE(v.containsString("missing"));
}

TEST(ValuesGetters, NonThrowingFormsUseTheFallback) {
  const Values v = sample();
  std::string s;
  EXPECT_FALSE(v.getString("missing", s, "x"));
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(v.getString("S", s, "x"));
  EXPECT_EQ(s, "text");

  int i = 0;
  EXPECT_FALSE(v.getInt("S", i, 9));
  EXPECT_EQ(i, 9);

  Values out = Values::init("keep", "me");
  EXPECT_FALSE(v.getValues("arr", out));
  EXPECT_EQ(out.getString("keep"), "me");
  JSONArray array;
  EXPECT_TRUE(v.getJSONArray("arr", array));
  EXPECT_EQ(array.size(), 2u);
}

TEST(ValuesGetters, NonObjectDocumentsHaveNoMembers) {
  for (const char* text : {"[1, 2]", "\"str\"", "42", "null"}) {
    const Values v = util::json::decode(text);
    EXPECT_FALSE(v.containsKey("a")) << text;
    EXPECT_FALSE(v.containsString("a")) << text;
    EXPECT_THROW(v.getString("a"), NoSuchElementException) << text;
    std::string out;
    EXPECT_FALSE(v.getString("a", out, "f")) << text;
    EXPECT_EQ(out, "f");
  }
}

TEST(JSONArrayGetters, IndexRangeAndTypeRules) {
  const JSONArray array(util::json::decode(R"({"a": ["a", 3, {"k": 1}, [1]]})").getJSONArray("a"));
  int i = 0;
  EXPECT_FALSE(array.getInt(-1, i, 7));
  EXPECT_EQ(i, 0) << "out of range leaves out unchanged";
  EXPECT_FALSE(array.getInt(0, i, 7));
  EXPECT_EQ(i, 7) << "wrong type takes the fallback";
  EXPECT_TRUE(array.getInt(1, i, 7));
  EXPECT_EQ(i, 3);
  EXPECT_FALSE(array.getInt(4, i, 1));
  EXPECT_EQ(i, 3);

  Values values;
  EXPECT_TRUE(array.getValues(2, values));
  EXPECT_EQ(values.getInt("k"), 1);
  JSONArray inner;
  EXPECT_FALSE(array.getJSONArray(0, inner));
  EXPECT_TRUE(array.getJSONArray(3, inner));
  std::string s = "unchanged";
  EXPECT_TRUE(array.getString(0, s, "f"));
  EXPECT_EQ(s, "a");
}

TEST(JsonCodec, StyledTabIndentedKeySortedOutput) {
  EXPECT_EQ(util::json::encode(Values::init("ACTION", "SYM_MSG")),
            "{\n\t\"ACTION\" : \"SYM_MSG\"\n}");
  const Values v = util::json::decode(R"({"b": {"y": 1, "x": [true]}, "a": "1"})");
  const std::string styled = util::json::encode(v);
  EXPECT_EQ(styled,
            "{\n\t\"a\" : \"1\",\n\t\"b\" : \n\t{\n\t\t\"x\" : \n\t\t[\n\t\t\ttrue\n\t\t],\n"
            "\t\t\"y\" : 1\n\t}\n}");
  EXPECT_EQ(util::json::decode(styled), v);
}

TEST(JsonCodec, ParseErrorsCarryTheParserMessage) {
  for (const char* text : {"", "{", "{\"a\": }", "[1,"}) {
    try {
      util::json::decode(text);
      FAIL() << "no exception for " << text;
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Could not parse JSON: ", 0), 0u) << e.what();
      EXPECT_GT(std::string(e.what()).size(), std::string("Could not parse JSON: ").size());
    }
  }
}

TEST(JsonCodec, DeepNestingIsRejectedNotFatal) {
  const std::string deep(100000, '[');
  EXPECT_THROW(util::json::decode(deep), Exception);
  EXPECT_EQ(util::json::decode("{\"a\": 1}").getInt("a"), 1) << "the parser recovers";
}

}  // namespace
}  // namespace orvex
