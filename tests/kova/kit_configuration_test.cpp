/*
 * Tests checkConfiguration and keyRetentionSeconds against PropertyStores loaded from small config
 * files written into a temporary directory. Every case starts from VALID, which holds all required
 * settings, and either drops one key's line or appends lines that override earlier ones. A passing
 * check returns the same store it was given. A failing check throws
 * PropertyStore::BadFormatException, whose message begins with the setting's name and the reason.
 * The retention tests trace how a day count, whole or fractional, becomes seconds.
 */
#include "kova/kit_configuration.h"

#include <gtest/gtest.h>

#include "kit_test_util.h"
#include "support/temp_dir.h"

namespace orvex::kova {
namespace {

using testing::errorOf;

// The password value is an ordinary string here; these tests only check that the key is present.
const std::string VALID =
    "automatic_query_enabled=true\n"
    "automatic_query_timeout=30\n"
    "persistence_path=state.kova\n"
    "persistence_password=not used\n"
    "nonce_validator_window_size=64\n"
    "key_relay_enabled=false\n";

// Each call uses a fresh TempDir and always the same file name, so no earlier case's file can leak
// into a later one.
PropertyStore storeOf(const std::string& text) {
  kova_test::TempDir dir;
  kova_test::writeFile(dir.file("default.config"), text);
  return PropertyStore::load(dir.file("default.config"));
}

TEST(KitConfiguration, AcceptsACompleteFileAndReturnsIt) {
  const PropertyStore store = storeOf(VALID);
  // checkConfiguration returns a reference to its argument, so comparing addresses shows that no
  // copy was made.
  EXPECT_EQ(&checkConfiguration(store), &store);
  // 64 comes straight from VALID's nonce_validator_window_size line.
  EXPECT_EQ(static_cast<int>(store[NONCE_VALIDATOR_WINDOW_SIZE]), 64);
}

TEST(KitConfiguration, RefusesMissingOrUnusableSettings) {
  struct Case {
    std::string extra;    // appended: the last occurrence of a key wins
    std::string without;  // a key to leave out
    std::string error;
  };
  const std::vector<Case> cases = {
      {"key_relay_enabled=yes\n", "",
       "key_relay_enabled is not a valid value. (Property is not a valid bool.)"},
      {"", "automatic_query_timeout",
       "automatic_query_timeout is not a valid value. (PropertyStore does not contain key "
       "'automatic_query_timeout'.)"},
      {"", "persistence_password",
       "persistence_password is not a valid value. (PropertyStore does not contain key "
       "'persistence_password'.)"},
      {"nonce_validator_window_size=0\n", "",
       "nonce_validator_window_size is not a valid value. (Window size must be between 1 and "
       "2147483647.)"},
      {"nonce_validator_window_size=-5\n", "",
       "nonce_validator_window_size is not a valid value. (Window size must be between 1 and "
       "2147483647.)"},
      {"nonce_validator_window_size=2147483648\n", "",
       "nonce_validator_window_size is not a valid value. (Window size must be between 1 and "
       "2147483647.)"},
      {"nonce_validator_window_size=1\n", "", "<no exception>"},
      {"nonce_validator_window_size=2147483647\n", "", "<no exception>"},
      // Optional: absent is fine, present must be a bool.
      {"persistence_sync=false\n", "", "<no exception>"},
      {"persistence_sync=no\n", "",
       "persistence_sync is not a valid value. (Property is not a valid bool.)"},
      {"key_retention_days=0\n", "", "<no exception>"},
      {"key_retention_days=1000000\n", "", "<no exception>"},
      {"key_retention_days=0.25\n", "", "<no exception>"},
      {"key_retention_days=thirty\n", "",
       "key_retention_days is not a valid value. (Property is not a valid double.)"},
      {"key_retention_days=-1\n", "",
       "key_retention_days is not a valid value. (Retention must be between 0 and 1000000 "
       "days.)"},
      {"key_retention_days=1000001\n", "",
       "key_retention_days is not a valid value. (Retention must be between 0 and 1000000 "
       "days.)"},
      // Checked in order: the first bad setting is the one reported.
      {"automatic_query_enabled=1\nkey_relay_enabled=no\n", "",
       "automatic_query_enabled is not a valid value. (Property is not a valid bool.)"},
  };
  // Each case rebuilds VALID line by line rather than editing it, so a dropped key loses its whole
  // line.
  for (const auto& c : cases) {
    std::string text;
    std::size_t start = 0;
    for (std::size_t end; (end = VALID.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = VALID.substr(start, end - start);
      // rfind(x, 0) == 0 tests for a prefix. The trailing "=" stops the omitted key from also
      // matching a longer key that begins with the same name. An empty `without` keeps every line.
      if (c.without.empty() || line.rfind(c.without + "=", 0) != 0) text += line + "\n";
    }
    // `extra` comes after VALID's lines, so a repeated key such as nonce_validator_window_size=0
    // replaces the 64 already there.
    const PropertyStore store = storeOf(text + c.extra);
    // The message goes on with the setting's place in the file.
    const std::string error = errorOf([&] { checkConfiguration(store); });
    // This is a prefix check, because the message goes on past the expected text. "<no exception>"
    // is what errorOf yields when nothing throws.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
  // The failure must have exactly this exception type, not just a matching message.
  EXPECT_THROW(checkConfiguration(storeOf("key_relay_enabled=yes\n")),
               PropertyStore::BadFormatException);
}

TEST(KitConfiguration, KeyRetentionDefaultsToThirtyDays) {
  // With no key_retention_days line the default is 30 × 86400 = 2592000 seconds, and an explicit 0
  // gives 0.
  EXPECT_EQ(keyRetentionSeconds(storeOf(VALID)), 30L * 24 * 3600);
  EXPECT_EQ(keyRetentionSeconds(storeOf(VALID + "key_retention_days=0\n")), 0);
  EXPECT_EQ(keyRetentionSeconds(storeOf(VALID + "key_retention_days=2\n")), 2L * 24 * 3600);
  // Fractions of a day, for soaks that watch keys expire; never rounded to 0,
  // which would keep keys for ever.
  EXPECT_EQ(keyRetentionSeconds(storeOf(VALID + "key_retention_days=0.01\n")), 864);
  // 0.000001 × 86400 = 0.0864 seconds, which comes out as 1 rather than 0.
  EXPECT_EQ(keyRetentionSeconds(storeOf(VALID + "key_retention_days=0.000001\n")), 1);
}

}  // namespace
}  // namespace orvex::kova
