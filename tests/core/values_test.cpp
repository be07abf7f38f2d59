/*
 * Tests the typed getters of Values and JSONArray and the util::json codec. The getter tests read
 * one shared document from sample() and use messageOf to compare exact error texts. The codec
 * tests check that encode writes the same bytes as JsonCpp's own StreamWriter on fixed and random
 * trees, refuses text that is not UTF-8 with a path to where it is, carries valid UTF-8 unchanged,
 * and reports parse failures as exceptions. Two tests take Python from a child process as the
 * reference, sending each string base64-encoded on its own line so that any byte gets through.
 */
#include "orvex/values.h"

#include <gtest/gtest.h>
#include <json/writer.h>

#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <vector>

#include "orvex/exception.h"
#include "orvex/text.h"
#include "support/python.h"

namespace orvex {
namespace {

// One object with every JSON kind; "big" is 2147483648, one above the largest 32-bit int, so it
// reads as a double but not as an int.
Values sample() {
  return util::json::decode(R"({"A": 5, "S": "text", "big": 2147483648, "d": 1.5,
                                 "b": true, "arr": [1, "x"], "obj": {"k": "v"}})");
}

// Returns the message of the NoSuchElementException that call throws, or "<no exception>" if it
// returns; any other exception type escapes and fails the test.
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
  // Asking for an object where an array is stored throws the same type; only the type is checked
  // here.
  EXPECT_THROW(v.getValues("arr"), NoSuchElementException);
}

TEST(ValuesGetters, TypedReadsAndPresenceTests) {
  const Values v = sample();
  EXPECT_EQ(v.getInt("A"), 5);
  EXPECT_EQ(v.getString("S"), "text");
  EXPECT_DOUBLE_EQ(v.getDouble("d"), 1.5);
  // An integer member also reads as a double.
  EXPECT_DOUBLE_EQ(v.getDouble("A"), 5.0);
  EXPECT_TRUE(v.getBool("b"));
  EXPECT_EQ(v.getValues("obj").getString("k"), "v");
  EXPECT_EQ(v.getJSONArray("arr").size(), 2u);

  // "big" is past the int range, so containsInt is false while containsDouble is true.
  EXPECT_FALSE(v.containsInt("big"));
  EXPECT_TRUE(v.containsDouble("big"));
  EXPECT_TRUE(v.containsValues("obj"));
  EXPECT_FALSE(v.containsValues("arr"));
  EXPECT_FALSE(v.containsString("missing"));
}

TEST(ValuesGetters, NonThrowingFormsUseTheFallback) {
  const Values v = sample();
  std::string s;
  // The non-throwing forms return false and write the fallback into the out argument when the key
  // is missing or holds another type.
  EXPECT_FALSE(v.getString("missing", s, "x"));
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(v.getString("S", s, "x"));
  EXPECT_EQ(s, "text");

  int i = 0;
  EXPECT_FALSE(v.getInt("S", i, 9));
  EXPECT_EQ(i, 9);

  // getValues has no fallback, so on failure out keeps what it held: "keep" is still there
  // afterwards.
  Values out = Values::init("keep", "me");
  EXPECT_FALSE(v.getValues("arr", out));
  EXPECT_EQ(out.getString("keep"), "me");
  JSONArray array;
  EXPECT_TRUE(v.getJSONArray("arr", array));
  EXPECT_EQ(array.size(), 2u);
}

// Arrays, strings, numbers and null have no members: the throwing form throws and the non-throwing
// form writes the fallback.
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
  // Out of range (-1 here, or 4 in this four-element array) returns false and leaves i alone, so i
  // stays 0; a wrong type at index 0 sets the fallback 7; index 1 gives 3, and index 4 then keeps
  // that 3.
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
  // Output is indented with tabs, uses " : " between name and value, and sorts keys; a nested
  // object or array value starts on its own line after the name.
  EXPECT_EQ(util::json::encode(Values::init("ACTION", "SYM_MSG")),
            "{\n\t\"ACTION\" : \"SYM_MSG\"\n}");
  const Values v = util::json::decode(R"({"b": {"y": 1, "x": [true]}, "a": "1"})");
  const std::string styled = util::json::encode(v);
  EXPECT_EQ(styled,
            "{\n\t\"a\" : \"1\",\n\t\"b\" : \n\t{\n\t\t\"x\" : \n\t\t[\n\t\t\ttrue\n\t\t],\n"
            "\t\t\"y\" : 1\n\t}\n}");
  // Decoding the styled text gives a value equal to the one encoded.
  EXPECT_EQ(util::json::decode(styled), v);
}

// Records are written without JsonCpp's stream where that gives the same
// bytes; the writer itself is the reference, on documents of every shape,
// including those the short path hands back to it (fractions, escapes,
// text outside ASCII).
TEST(JsonCodec, OutputIsJsonCppsByteForByte) {
  // JsonCpp's writer with the builder's default settings gives the bytes encode must match.
  const auto reference = [](const Json::Value& value) {
    std::ostringstream out;
    std::unique_ptr<Json::StreamWriter>(Json::StreamWriterBuilder().newStreamWriter())
        ->write(value, &out);
    return out.str();
  };
  const std::vector<Json::Value> scalars = {
      Json::Value(),
      Json::Value(true),
      Json::Value(false),
      Json::Value(0),
      Json::Value(-1),
      Json::Value(std::numeric_limits<Json::Int64>::min()),
      Json::Value(std::numeric_limits<Json::Int64>::max()),
      Json::Value(std::numeric_limits<Json::UInt64>::max()),
      Json::Value("plain text, ASCII ~!@#$%^&*()_+{}|:<>?/"),
      Json::Value(Json::objectValue),
      Json::Value(Json::arrayValue),
      Json::Value(""),
      Json::Value("del\x7f"),
      Json::Value(0.5),
      Json::Value(1e300),
      Json::Value("quote\" and backslash\\"),
      Json::Value("tab\tnewline\n"),
      Json::Value("caf\xc3\xa9"),
  };
  // The first `plainScalars` scalars and names are written on the short
  // path, the rest are handed back to JsonCpp.
  const std::size_t plainScalars = 13;
  // As with scalars, the first plainNames names take the short path; a quote or non-ASCII bytes
  // send the document back to JsonCpp.
  const std::vector<std::string> names = {"", "a", "b", "payload", "z9", "na\"me", "\xc3\xa9"};
  const std::size_t plainNames = 5;
  // A fixed seed of 7 makes the random trees the same on every run.
  std::mt19937 random(7);
  // A random tree of depth at most `depth`: objects, arrays (empty ones
  // too) and scalars, from the plain ones only or from all.
  const std::function<Json::Value(int, bool)> tree = [&](int depth, bool plain) -> Json::Value {
    // Depth 0 forces a scalar; otherwise kinds 0 (scalar), 1 (object) and 2 (array) are equally
    // likely.
    const unsigned kind = depth == 0 ? 0 : random() % 3;
    if (kind == 0) {
      return scalars[plain ? random() % plainScalars : random() % scalars.size()];
    }
    Json::Value value(kind == 1 ? Json::objectValue : Json::arrayValue);
    // Sizes 0 to 3 give empty containers too; a name drawn twice overwrites, so an object can end
    // up with fewer members.
    const unsigned size = random() % 4;
    for (unsigned i = 0; i < size; ++i) {
      if (kind == 2) {
        value.append(tree(depth - 1, plain));
      } else {
        value[names[plain ? random() % plainNames : random() % names.size()]] =
            tree(depth - 1, plain);
      }
    }
    return value;
  };
  for (const Json::Value& scalar : scalars) {
    EXPECT_EQ(util::json::encode(Values(scalar)), reference(scalar));
  }
  for (int i = 0; i < 4000; ++i) {
    // Depths cycle from 1 to 5, and even iterations draw only plain values so that the short path
    // is tested on its own.
    const Json::Value document = tree(1 + i % 5, i % 2 == 0);
    ASSERT_EQ(util::json::encode(Values(document)), reference(document)) << reference(document);
  }
}

// A sender's comments are read past and never written into records made
// from what it sent; the fuzzer found a comment holding a carriage return
// that came out changed on every encoding.
TEST(JsonCodec, CommentsAreAcceptedButNotCarriedOn) {
  // A line comment before the object and a block comment inside it are parsed past; the encoded
  // record holds neither.
  const Values v = util::json::decode("// head\n{\"a\" : 2 /* inline\"%\r */}");
  EXPECT_EQ(util::json::encode(v), "{\n\t\"a\" : 2\n}");
}

TEST(JsonCodec, ParseErrorsCarryTheParserMessage) {
  // Each text is empty or cut short; the message must start with the prefix (rfind at position 0
  // tests that) and carry parser text after it.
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

// Bytes that are not UTF-8 would be swallowed or replaced on the way out, and
// the receiver would get other text (or two member names would become one).
TEST(JsonCodec, TextThatIsNotUtf8IsRefusedAndNamed) {
  // Returns the IllegalArgumentException message from encode, or "<no exception>".
  const auto refusal = [](const Values& values) {
    try {
      util::json::encode(values);
    } catch (const IllegalArgumentException& e) {
      return std::string(e.what());
    }
    return std::string("<no exception>");
  };
  const std::string invalid[] = {
      "\x91N",  // a lone continuation byte
      "\x80",
      "a\xe9"
      "b",  // Latin-1
      "\xc0\xaf",
      "\xc1\xbf",  // overlong two-byte forms
      "\xe0\x80\xaf",
      "\xf0\x80\x80\xaf",  // overlong longer forms
      "\xed\xa0\x80",
      "\xed\xbf\xbf",  // surrogates
      "\xf4\x90\x80\x80",
      "\xf5\x80\x80\x80",  // above U+10FFFF
      "\xe2\x82",
      "\xf0\x9f\x98",  // cut short
      "\xe2\x28\xa1",
      "\xfe",
      "\xff",
  };
  for (const std::string& text : invalid) {
    // A bad value is named by its path: "/a" for a top member, "/x/y/1" for the second element of
    // the nested array; a bad name is named by the object that holds it.
    EXPECT_EQ(refusal(Values::init("a", text)),
              "Cannot encode JSON: the string at /a is not valid UTF-8.")
        << text;
    Values nested;
    nested["x"]["y"].append("fine");
    nested["x"]["y"].append(text);
    EXPECT_EQ(refusal(nested), "Cannot encode JSON: the string at /x/y/1 is not valid UTF-8.");
    Values named;
    named["x"][text] = "value";
    EXPECT_EQ(refusal(named), "Cannot encode JSON: a member name in /x is not valid UTF-8.");
  }
  // Two names that only their invalid bytes tell apart are not merged.
  Values two;
  // These names differ only in bytes that are not UTF-8, so the whole object is refused rather
  // than written with one member.
  two["k\x91"] = 1;
  two["k\x92"] = 2;
  EXPECT_EQ(refusal(two), "Cannot encode JSON: a member name in / is not valid UTF-8.");
}

TEST(JsonCodec, Utf8TextTravelsUnchanged) {
  const std::string valid[] = {
      "",
      "plain",
      "caf\xc3\xa9",
      "\xe2\x82\xac",
      "\xf0\x9d\x84\x9e",  // outside the BMP
      "\xf4\x8f\xbf\xbf",  // U+10FFFF
      "\xed\x9f\xbf",
      "\xee\x80\x80",  // around the surrogates
      std::string("nul\0inside", 10),
      "\x01\x1f\"\\/\t",  // escaped by the writer
  };
  for (const std::string& text : valid) {
    Values values;
    // Each text is both member name and value; decode then re-encode must give the same bytes,
    // including an embedded NUL kept by the explicit length 10.
    values[text] = text;
    const std::string encoded = util::json::encode(values);
    const Values decoded = util::json::decode(encoded);
    EXPECT_EQ(decoded.getString(text), text);
    EXPECT_EQ(util::json::encode(decoded), encoded);
  }
}

// Python's strict UTF-8 decoder is the reference for what is valid.
TEST(JsonCodec, Utf8CheckAgreesWithPython) {
  // Short strings over bytes around the boundaries of the encoding.
  const std::string bytes(
      "\x41\x7f\x80\x8f\x90\x9f\xa0\xbf\xc0\xc1\xc2\xdf\xe0\xed\xef\xf0\xf4\xf5\xff", 19);
  std::vector<std::string> texts;
  // Four lengths times 400 samples over 19 boundary bytes give 1600 strings.
  for (int length = 1; length <= 4; ++length) {
    for (int sample = 0; sample < 400; ++sample) {
      texts.push_back(util::random::generateString(length, bytes));
    }
  }
  std::string input;
  // Base64 keeps newlines and other raw bytes from breaking the Python side's split on white
  // space.
  for (const std::string& text : texts) input += util::base64::encode(text) + "\n";
  const std::string verdicts = kova_test::runPython(R"PY(
import base64, sys
out = []
for line in sys.stdin.read().split():
    try:
        base64.b64decode(line).decode("utf-8")
        out.append("1")
    except UnicodeDecodeError:
        out.append("0")
print("".join(out), end="")
)PY",
                                                    input);
  // One verdict per text; a different count means the two sides split the input differently.
  ASSERT_EQ(verdicts.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    bool accepted = true;
    try {
      // A string counts as accepted when encode does not throw IllegalArgumentException.
      util::json::encode(Values::init("s", texts[i]));
    } catch (const IllegalArgumentException&) {
      accepted = false;
    }
    // The failing bytes are printed in base64 so they show up readably.
    EXPECT_EQ(accepted, verdicts[i] == '1') << util::base64::encode(texts[i]);
  }
}

TEST(JsonCodec, DeepNestingIsRejectedNotFatal) {
  // 100000 open brackets must give an Exception instead of ending the process, and a later decode
  // must still work.
  const std::string deep(100000, '[');
  EXPECT_THROW(util::json::decode(deep), Exception);
  EXPECT_EQ(util::json::decode("{\"a\": 1}").getInt("a"), 1) << "the parser recovers";
}

}  // namespace
}  // namespace orvex
