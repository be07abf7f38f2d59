#include "orvex/text.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <set>
#include <vector>

#include "core/base64.h"
#include "orvex/exception.h"
#include "support/python.h"
#include "support/temp_dir.h"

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

TEST(Base64, CanonicalIsExactlyWhatTheEncoderWrites) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},           // nothing
      {"Zg==", true},       // one byte
      {"Zm8=", true},       // two bytes
      {"Zm9vYmFy", true},   // whole groups
      {"Zg", false},        // padding missing
      {"Zg=", false},       // padding short
      {"Zg===", false},     // padding long
      {"Zh==", false},      // unused low bits set
      {"Zm9=", false},      // unused low bits set
      {"Zm9v\n", false},    // white space
      {" Zm9v", false},     // white space
      {"Zm 9v", false},     // white space
      {"Zg==Zg==", false},  // text after the padding
      {"Zm9v!", false},     // character outside the alphabet
      {"Zm9-", false},      // URL-safe alphabet
      {"Z", false},         // dangling character
  };
  for (const auto& [text, canonical] : cases) {
    EXPECT_EQ(base64::isCanonical(text), canonical) << text;
  }
  // Every text the encoder writes is canonical.
  std::string bytes;
  for (int i = 0; i < 256; ++i) {
    bytes.push_back(static_cast<char>(i * 7));
    EXPECT_TRUE(base64::isCanonical(base64::encode(bytes))) << i;
  }
}

// Python's strict decoder (validate=True) with a re-encode check accepts
// exactly the canonical texts.
TEST(Base64, CanonicalAgreesWithPython) {
  std::vector<std::string> texts;
  const std::string alphabet = "AQgw/+=Z9 \n!-";
  for (int length = 0; length <= 8; ++length) {
    for (int sample = 0; sample < 60; ++sample) {
      texts.push_back(random::generateString(length, alphabet));
    }
  }
  std::string input;
  for (const std::string& text : texts) input += text + "\x01";
  const std::string verdicts = kova_test::runPython(R"PY(
import base64, binascii, sys
out = []
for text in sys.stdin.buffer.read().split(b"\x01")[:-1]:
    try:
        ok = base64.b64encode(base64.b64decode(text, validate=True)) == text
    except binascii.Error:
        ok = False
    out.append("1" if ok else "0")
print("".join(out), end="")
)PY",
                                                    input);
  ASSERT_EQ(verdicts.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(base64::isCanonical(texts[i]), verdicts[i] == '1') << "\"" << texts[i] << "\"";
  }
}

// The one-pass decoder leans on OpenSSL, which reads "=" anywhere as zero
// bits and trims white space and a few other characters at both ends before
// it decodes: none of that may make a text canonical. It must agree with the
// round-trip definition, and give decode()'s bytes, for every text.
TEST(Base64, OnePassDecoderIsTheRoundTripCheck) {
  const std::string trimmed[] = {"    Zm9v", "Zm9v    ", "\n\n\n\nZm9v", "Zm9v\r\n\r\n", "Zm9v----",
                                 "Zg==Zg==", "Zm9v====", "Z===",         "====",         "=Zm9",
                                 "Zm=v",     "Zg=A",     "Zm9v\xe9" "AAA"};
  for (const std::string& text : trimmed) {
    EXPECT_FALSE(base64::decodeCanonical(text).has_value()) << "\"" << text << "\"";
  }
  const std::string alphabet = "AQgw/+=Z9 \n\r\t-_!\xe9";
  for (int length = 0; length <= 12; ++length) {
    for (int sample = 0; sample < 400; ++sample) {
      std::string text = random::generateString(length, alphabet);
      // Mostly alphabet with a tail of padding, so that canonical texts come up.
      if (sample % 2 == 0) {
        text = random::generateString(length, "AQgw/+Z9");
        const std::size_t pads = static_cast<std::size_t>(sample / 2 % 3);
        if (pads <= text.size()) text.replace(text.size() - pads, pads, pads, '=');
      }
      const bool roundTrip = base64::encode(base64::decode(text)) == text;
      const std::optional<std::string> bytes = base64::decodeCanonical(text);
      ASSERT_EQ(bytes.has_value(), roundTrip) << "\"" << text << "\"";
      if (bytes) {
        EXPECT_EQ(*bytes, base64::decode(text));
      }
    }
  }
}

// In a Latin-1 locale isalnum() counts bytes such as 0xE9 as letters. The
// decoder's alphabet must not follow the locale. The locale is loaded in a
// child process: the C library keeps a locale it loaded until the process
// ends, and LOCPATH stays out of the test process.
TEST(Base64, AlphabetDoesNotDependOnTheLocale) {
  kova_test::TempDir dir;
  std::string output;
  if (kova_test::runCommand("localedef -i en_US -f ISO-8859-1 " + dir.file("latin1") + " 2>&1",
                            &output) > 1) {  // 1: made with warnings
    GTEST_SKIP() << "cannot make a Latin-1 locale: " << output;
  }
  enum : int { DECODED = 0, FOLLOWED_THE_LOCALE = 1, NO_LOCALE = 2, NOT_A_LETTER = 3 };
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("LOCPATH", dir.path().c_str(), 1);
    const locale_t latin1 = newlocale(LC_CTYPE_MASK, "latin1", nullptr);
    if (latin1 == nullptr) _exit(NO_LOCALE);
    uselocale(latin1);
    if (std::isalnum(0xe9) == 0) _exit(NOT_A_LETTER);
    // Decoding stops at the byte outside the alphabet.
    const bool decoded =
        base64::decode("Zm9v\xe9YmFy") == "foo" && !base64::isCanonical("Zm9v\xe9YmFy");
    _exit(decoded ? DECODED : FOLLOWED_THE_LOCALE);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == NO_LOCALE) GTEST_SKIP() << "cannot load the Latin-1 locale";
  ASSERT_NE(WEXITSTATUS(status), NOT_A_LETTER) << "the locale does not classify 0xE9 as a letter";
  EXPECT_EQ(WEXITSTATUS(status), DECODED);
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
