/*
 * Tests PropertyStore's file format, Property's text conversions and their failure messages, and
 * Configuration::check. storeOf writes text to a temporary config file and loads it. Conversions
 * must use the whole text or throw BadPropertyException naming the target type.
 * Configuration::check wraps failures in BadFormatException with the key, the cause, the file and
 * line (or "Missing in" the file), and the accepted values. For a store built in memory, the
 * message ends with "Accepted:" alone and no file.
 */
#include <gtest/gtest.h>

#include <functional>

#include "orvex/property_store.h"
#include "support/errors.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

// The returned store outlives the TempDir and its file, so load must have read all values into the
// store.
PropertyStore storeOf(const std::string& content) {
  kova_test::TempDir dir;
  kova_test::writeFile(dir.file("default.config"), content);
  return PropertyStore::load(dir.file("default.config"));
}

// Each line is split at its first "=", so "a=b=c" gives "b=c". Keys and values lose surrounding
// spaces, tabs and carriage returns; lines starting with "#", even indented, and lines without "="
// are skipped. A later duplicate wins, an empty key is allowed and the last line needs no newline.
// That leaves seven keys: a, b, crlf, k, the empty key, inner and last.
TEST(PropertyStoreFormat, LinesKeysAndValues) {
  const PropertyStore store = storeOf(
      "a=b=c\n"
      " b = 1 \n"
      "\tcrlf=true\r\n"
      "#c=1\n"
      "  # indented comment=1\n"
      "only\n"
      "\n"
      " \r\n"
      "k=1\n"
      "k=2\n"
      "=empty key\n"
      "inner=two words\n"
      "last=no newline");
  EXPECT_EQ(static_cast<std::string>(store["a"]), "b=c");
  EXPECT_EQ(static_cast<std::string>(store["b"]), "1");
  EXPECT_TRUE(static_cast<bool>(store["crlf"]));
  EXPECT_EQ(static_cast<std::string>(store["k"]), "2");
  EXPECT_EQ(static_cast<std::string>(store[""]), "empty key");
  EXPECT_EQ(static_cast<std::string>(store["inner"]), "two words");
  EXPECT_EQ(static_cast<std::string>(store["last"]), "no newline");
  EXPECT_FALSE(store.contains("#c"));
  EXPECT_FALSE(store.contains("only"));
  EXPECT_EQ(store.entries().size(), 7u);
  EXPECT_TRUE(storeOf("").entries().empty());
}

// A missing file gives an IOException naming the path; a missing key gives NoSuchElementException
// quoting the key.
TEST(PropertyStoreFormat, MissingFileAndMissingKey) {
  try {
    PropertyStore::load("/nonexistent/dir/default.config");
    FAIL();
  } catch (const IOException& e) {
    EXPECT_STREQ(e.what(), "Unable to open /nonexistent/dir/default.config");
  }
  try {
    PropertyStore()["x"];
    FAIL();
  } catch (const NoSuchElementException& e) {
    EXPECT_STREQ(e.what(), "PropertyStore does not contain key 'x'.");
  }
}

// Doubles print with six decimals and bools as "1"/"0"; text accepts a leading sign, and long
// holds 3000000000, which is beyond int.
TEST(PropertyConversions, FromAndToText) {
  EXPECT_EQ(Property(1.5).text(), "1.500000");
  EXPECT_EQ(Property(true).text(), "1");
  EXPECT_EQ(Property(false).text(), "0");
  EXPECT_EQ(Property(42).text(), "42");
  EXPECT_EQ(Property(3000000000L).text(), "3000000000");
  EXPECT_EQ(static_cast<int>(Property("-12")), -12);
  EXPECT_EQ(static_cast<int>(Property("+7")), 7);
  EXPECT_EQ(static_cast<long>(Property("3000000000")), 3000000000L);
  EXPECT_DOUBLE_EQ(static_cast<double>(Property("2.5")), 2.5);
  EXPECT_DOUBLE_EQ(static_cast<double>(Property("-1e3")), -1000.0);
  EXPECT_TRUE(static_cast<bool>(Property("true")));
  EXPECT_FALSE(static_cast<bool>(Property("false")));
}

// The whole text must be a number of the asked type: trailing units, a leading space, empty text,
// a lone sign, hex, a fraction for long, overflow, and inf or nan for double are refused. For
// example, "3000000000" converts to long but exceeds 2147483647 and fails for int. Bools accept
// only lowercase "true" and "false", so "1" or a trailing "\r" fail.
TEST(PropertyConversions, FailuresNameTheType) {
  struct Case {
    std::string text;
    std::function<void(const Property&)> convert;
    const char* message;
  } cases[] = {
      {"abc", [](const Property& p) { (void)static_cast<int>(p); }, "Property is not a valid int."},
      // A number is the whole text: a unit or a typo is not dropped.
      {"12abc", [](const Property& p) { (void)static_cast<int>(p); }, "Property is not a valid int."},
      {"2s", [](const Property& p) { (void)static_cast<long>(p); }, "Property is not a valid long."},
      {" 5", [](const Property& p) { (void)static_cast<long>(p); }, "Property is not a valid long."},
      {"", [](const Property& p) { (void)static_cast<long>(p); }, "Property is not a valid long."},
      {"-", [](const Property& p) { (void)static_cast<int>(p); }, "Property is not a valid int."},
      {"0x10", [](const Property& p) { (void)static_cast<int>(p); }, "Property is not a valid int."},
      {"1.5", [](const Property& p) { (void)static_cast<long>(p); }, "Property is not a valid long."},
      {"99999999999999999999", [](const Property& p) { (void)static_cast<long>(p); },
       "Property is not a valid long."},
      {" 2.5x", [](const Property& p) { (void)static_cast<double>(p); }, "Property is not a valid double."},
      {"inf", [](const Property& p) { (void)static_cast<double>(p); }, "Property is not a valid double."},
      {"nan", [](const Property& p) { (void)static_cast<double>(p); }, "Property is not a valid double."},
      {"3000000000", [](const Property& p) { (void)static_cast<int>(p); }, "Property is not a valid int."},
      {"abc", [](const Property& p) { (void)static_cast<long>(p); }, "Property is not a valid long."},
      {"x1", [](const Property& p) { (void)static_cast<double>(p); }, "Property is not a valid double."},
      {"TRUE", [](const Property& p) { (void)static_cast<bool>(p); }, "Property is not a valid bool."},
      {"1", [](const Property& p) { (void)static_cast<bool>(p); }, "Property is not a valid bool."},
      {"true\r", [](const Property& p) { (void)static_cast<bool>(p); }, "Property is not a valid bool."},
  };
  // ADD_FAILURE instead of FAIL lets the loop go on and report every case that did not throw.
  for (const auto& c : cases) {
    try {
      c.convert(Property(c.text));
      ADD_FAILURE() << "no exception for " << c.text;
    } catch (const Property::BadPropertyException& e) {
      EXPECT_STREQ(e.what(), c.message) << c.text;
    }
  }
}

TEST(ConfigurationCheck, MessagesNameTheFileTheLineAndWhatIsAccepted) {
  kova_test::TempDir dir;
  const std::string path = dir.file("app.config");
  kova_test::writeFile(path,
                       "flag=true\n"
                       "window=64\n"
                       "# a comment\n"
                       "timeout=2s\n"
                       "relay=yes\n"
                       "port=3000000000\n"
                       "name=alice\n"
                       "size=0\n");
  const PropertyStore store = PropertyStore::load(path);
  const Configuration config(store);
  EXPECT_NO_THROW(config.check<bool>("flag"));
  EXPECT_NO_THROW(config.check<int>("window"));
  EXPECT_NO_THROW(config.check<long>("window"));
  EXPECT_NO_THROW(config.check<std::string>("name"));

  // A validator that throws BadFormatException gets the file and line appended, but no "accepted"
  // part.
  const auto tooSmall = [](long v) {
    if (v < 1) throw PropertyStore::BadFormatException("size is not a valid value. (Must be at least 1.)");
  };
  struct Case {
    std::function<void()> check;
    std::string message;
  } cases[] = {
      {[&] { config.check<long>("timeout"); },
       "timeout is not a valid value. (Property is not a valid long.) Set in " + path +
           ", line 4; accepted: a whole number."},
      {[&] { config.check<bool>("relay"); },
       "relay is not a valid value. (Property is not a valid bool.) Set in " + path +
           ", line 5; accepted: true or false."},
      {[&] { config.check<int>("port"); },
       "port is not a valid value. (Property is not a valid int.) Set in " + path +
           ", line 6; accepted: a whole number from -2147483648 to 2147483647."},
      {[&] { config.check<bool>("key_relay_enabled"); },
       "key_relay_enabled is not a valid value. (PropertyStore does not contain key "
       "'key_relay_enabled'.) Missing in " + path + "; accepted: true or false."},
      // A validator's own refusal gets the place added.
      {[&] { config.check<long>("size", tooSmall); },
       "size is not a valid value. (Must be at least 1.) Set in " + path + ", line 8."},
  };
  // errorOf runs the check and returns the message of the BadFormatException it throws.
  for (const Case& c : cases) {
    EXPECT_EQ(kova_test::errorOf<PropertyStore::BadFormatException>(c.check), c.message);
  }
  // Other exceptions of a validator pass through unchanged.
  EXPECT_THROW(config.check<int>("window", [](int v) {
    // "window" is 64, so this validator throws IllegalArgumentException, which check lets through
    // unwrapped.
    if (v > 10) throw IllegalArgumentException("too big");
  }),
               IllegalArgumentException);
  // A store made in memory has no place to name.
  EXPECT_EQ(kova_test::errorOf<PropertyStore::BadFormatException>(
                [] { Configuration(PropertyStore()).check<bool>("x"); }),
            "x is not a valid value. (PropertyStore does not contain key 'x'.) Accepted: true or "
            "false.");
}

}  // namespace
}  // namespace orvex
