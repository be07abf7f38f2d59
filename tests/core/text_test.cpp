#include <gtest/gtest.h>

#include <set>

#include "orvex/exception.h"
#include "orvex/text.h"

namespace orvex::util {
namespace {

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64::encode(plain), encoded);
    EXPECT_EQ(base64::decode(encoded), plain);
  }
}

TEST(Base64, DecoderStoppingRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"Zm9v\nYmFy", "foobar"},        // white space anywhere is removed
      {" Zm9v\tYm\r\nFy ", "foobar"},
      {"Zm9v!YmFy", "foo"},            // stops at the first non-alphabet character
      {"Zg==Zg==", "f"},               // stops at the first "="
      {"Z", ""},                       // a single dangling character gives nothing
      {"Zm9vY", "foo"},
      {"Zm9vYg", "foob"},              // unpadded final groups
      {"Zm9vYmE", "fooba"},
  };
  for (const auto& [text, plain] : cases) EXPECT_EQ(base64::decode(text), plain) << text;
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  EXPECT_EQ(base64::decode(base64::encode(bytes)), bytes);
}

TEST(GetPath, JoinsWithOneSlash) {
  EXPECT_EQ(getPath("keys", "a"), "keys/a");
  EXPECT_EQ(getPath("keys/", "a"), "keys/a");
  EXPECT_EQ(getPath("", "a"), "a");
}

TEST(GenerateString, UsesTheAlphabetAndDiffersBetweenCalls) {
  const std::string alphabet = "abc";
  const std::string text = random::generateString(200, alphabet);
  ASSERT_EQ(text.size(), 200u);
  EXPECT_EQ(text.find_first_not_of(alphabet), std::string::npos);
  EXPECT_EQ(std::set<char>(text.begin(), text.end()).size(), 3u);
  // Identifiers made in the same second must not collide.
  EXPECT_NE(random::generateString(32, "0123456789abcdef"),
            random::generateString(32, "0123456789abcdef"));
  EXPECT_EQ(random::generateString(0, alphabet), "");
  EXPECT_EQ(random::generateString(-3, alphabet), "");
  EXPECT_THROW(random::generateString(3, ""), IllegalArgumentException);
}

}  // namespace
}  // namespace orvex::util
