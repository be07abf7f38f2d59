#include <gtest/gtest.h>

#include "orvex/property_store.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

PropertyStore storeOf(const std::string& content) {
  kova_test::TempDir dir;
  kova_test::writeFile(dir.file("default.config"), content);
  return PropertyStore::load(dir.file("default.config"));
}

TEST(PropertyStoreFormat, LinesKeysAndValues) {
  const PropertyStore store = storeOf(
      "a=b=c\n"
      " a = 1\n"
      "#c=1\n"
      "only\n"
      "\n"
      "k=1\n"
      "k=2\n"
      "=empty key\n"
      "last=no newline");
  EXPECT_EQ(static_cast<std::string>(store["a"]), "b=c");
  EXPECT_EQ(static_cast<std::string>(store[" a "]), " 1");
  EXPECT_EQ(static_cast<int>(store[" a "]), 1);
  EXPECT_EQ(static_cast<std::string>(store["k"]), "2");
  EXPECT_EQ(static_cast<std::string>(store[""]), "empty key");
  EXPECT_EQ(static_cast<std::string>(store["last"]), "no newline");
  EXPECT_FALSE(store.contains("#c"));
  EXPECT_FALSE(store.contains("only"));
  EXPECT_EQ(store.entries().size(), 5u);
  EXPECT_TRUE(storeOf("").entries().empty());
}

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

TEST(PropertyConversions, FromAndToText) {
  EXPECT_EQ(Property(1.5).text(), "1.500000");
  EXPECT_EQ(Property(true).text(), "1");
  EXPECT_EQ(Property(false).text(), "0");
  EXPECT_EQ(Property(42).text(), "42");
  EXPECT_EQ(Property(3000000000L).text(), "3000000000");
  EXPECT_EQ(static_cast<int>(Property("12abc")), 12);
  EXPECT_EQ(static_cast<long>(Property("3000000000")), 3000000000L);
  EXPECT_DOUBLE_EQ(static_cast<double>(Property(" 2.5x")), 2.5);
  EXPECT_TRUE(static_cast<bool>(Property("true")));
  EXPECT_FALSE(static_cast<bool>(Property("false")));
}

TEST(PropertyConversions, FailuresNameTheType) {
  struct Case {
    std::string text;
    std::function<void(const Property&)> convert;
    const char* message;
  } cases[] = {
      {"abc", [](const Property& p) { (void)static_cast<int>(p); }, "Property is not a valid int."},
      {"3000000000", [](const Property& p) { (void)static_cast<int>(p); }, "Property is not a valid int."},
      {"abc", [](const Property& p) { (void)static_cast<long>(p); }, "Property is not a valid long."},
      {"x1", [](const Property& p) { (void)static_cast<double>(p); }, "Property is not a valid double."},
      {"TRUE", [](const Property& p) { (void)static_cast<bool>(p); }, "Property is not a valid bool."},
      {"1", [](const Property& p) { (void)static_cast<bool>(p); }, "Property is not a valid bool."},
      {"true\r", [](const Property& p) { (void)static_cast<bool>(p); }, "Property is not a valid bool."},
  };
  for (const auto& c : cases) {
    try {
      c.convert(Property(c.text));
      ADD_FAILURE() << "no exception for " << c.text;
    } catch (const Property::BadPropertyException& e) {
      EXPECT_STREQ(e.what(), c.message) << c.text;
    }
  }
}

TEST(ConfigurationCheck, UniformMessagesAndValidators) {
  const PropertyStore store = storeOf("flag=true\nwindow=64\ncrlf=true\r\nname=alice\n");
  const Configuration config(store);
  EXPECT_NO_THROW(config.check<bool>("flag"));
  EXPECT_NO_THROW(config.check<int>("window"));
  EXPECT_NO_THROW(config.check<long>("window"));
  EXPECT_NO_THROW(config.check<std::string>("name"));

  try {
    config.check<bool>("key_relay_enabled");
    FAIL();
  } catch (const PropertyStore::BadFormatException& e) {
    EXPECT_STREQ(e.what(),
                 "key_relay_enabled is not a valid value. (PropertyStore does not contain key "
                 "'key_relay_enabled'.)");
  }
  try {
    config.check<bool>("crlf");
    FAIL();
  } catch (const PropertyStore::BadFormatException& e) {
    EXPECT_STREQ(e.what(), "crlf is not a valid value. (Property is not a valid bool.)");
  }
  EXPECT_THROW(config.check<int>("window", [](int v) {
    if (v > 10) throw IllegalArgumentException("too big");
  }),
               IllegalArgumentException);
}

}  // namespace
}  // namespace orvex
