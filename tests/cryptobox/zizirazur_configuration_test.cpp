/*
 * Tests the check of the Zizirazur settings and the framing of saved session state. Every
 * configuration case starts from complete(), a store that passes, and parses one more line over
 * it, relying on the later line for a key to take effect. checked() reduces a check to the text of
 * its BadFormatException, and cases compare that text as a prefix; "<no exception>" marks a case
 * that must pass. The state test writes a session value to a stream, reads it back, and then
 * alters the version line to show that the version is read before the password is used.
 */
#include "cryptobox/zizirazur_configuration.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cryptobox/zizirazur_state.h"
#include "orvex/zizirazur.h"
#include "support/errors.h"

namespace orvex::cryptobox {
namespace {

using kova_test::errorOf;

// All eighteen settings, valid.
PropertyStore complete() {
  PropertyStore store;
  for (const std::string& line : std::vector<std::string>{
           "automatic_rekeying=true", "backend_IP=127.0.0.1", "backend_port=8080",
           "cache_expiration=-1", "certificate_exchange_keystore=/tmp/x.p12",
           "certificate_exchange_enabled=false", "default_key_validity=10",
           "kdi_key_stores_path=/tmp", "key_dist_credentials=key", "key_path=/tmp",
           "private_api_key=" + std::string(32, 'p'), "public_api_key=" + std::string(32, 'q'),
           "public_key_lookup_enabled=true", "public_key_lookup_url=https://127.0.0.1:1",
           "require_signed_keys=false", "signing_key_alias=signing", "trust_store=/tmp/t.p12",
           "trust_store_password=secret"}) {
    // Each entry is a "key=value" line, as in a settings file.
    store.parse(line);
  }
  return store;
}

std::string checked(const PropertyStore& store) {
  // A passing check yields the "<no exception>" text that the cases expect.
  return errorOf<PropertyStore::BadFormatException>([&] { checkConfiguration(store); });
}

TEST(ZizirazurConfiguration, KeyTextsAreThoseOfTheFile) {
  EXPECT_EQ(zizirazur::DEFAULT_CONFIGURATION, "default.config");
  EXPECT_EQ(zizirazur::BACKEND_IP, "backend_IP");
  EXPECT_EQ(zizirazur::CERTIFICATE_EXCHANGE_KEYSTORE, "certificate_exchange_keystore");
  EXPECT_EQ(zizirazur::TRUST_STORE_PASSWORD, "trust_store_password");
  EXPECT_EQ(zizirazur::HANDSHAKE_TIMEOUT, "handshake_timeout");
}

TEST(ZizirazurConfiguration, Checks) {
  const PropertyStore good = complete();
  // On success checkConfiguration returns the very store it was given, not a copy.
  EXPECT_EQ(&checkConfiguration(good), &good);
  // complete() sets no handshake_timeout, so this is the default of 30000 ms.
  EXPECT_EQ(handshakeTimeout(good), std::chrono::milliseconds(30000));

  struct Case {
    std::string line;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"require_signed_keys=maybe",
       "require_signed_keys is not a valid value. (Property is not a valid bool.)"},
      {"backend_port=8080x", "backend_port is not a valid value. (Property is not a valid int.)"},
      {"backend_port = 8080\r", "<no exception>"},  // blanks and CR around key and value
      {"cache_expiration=60s",
       "cache_expiration is not a valid value. (Property is not a valid long.)"},
      {"default_key_validity=0",
       "default_key_validity is not a valid value. (Key validity must be between 1 and "
       "1000000.)"},
      {"default_key_validity=1000001",
       "default_key_validity is not a valid value. (Key validity must be between 1 and "
       "1000000.)"},
      {"handshake_timeout=soon", ""},  // the conversion's own text
      {"handshake_timeout=5000ms",
       "handshake_timeout is not a valid value. (Property is not a valid long.)"},
      {"cache_expiration=-1", "<no exception>"},
      {"certificate_exchange_enabled=false", "<no exception>"},  // both modes off passes here
      {"handshake_timeout=0", "<no exception>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    PropertyStore store = complete();
    store.parse(c.line);
    // Lookup stays on for every case except the one that turns certificate exchange off, so that
    // case has both modes off.
    store.parse("public_key_lookup_enabled=" +
                std::string(c.line == "certificate_exchange_enabled=false" ? "false" : "true"));
    const std::string error = checked(store);
    // An empty expected text means the inner reason comes from the conversion itself, so only the
    // prefix is fixed. For example, "handshake_timeout=soon" gives the key "handshake_timeout" and
    // the expected start "handshake_timeout is not a valid value. (".
    if (c.error.empty()) {
      const std::string key = c.line.substr(0, c.line.find('='));
      // rfind(x, 0) == 0 is a starts-with test.
      EXPECT_EQ(error.rfind(key + " is not a valid value. (", 0), 0u) << error;
    } else {
      // The message goes on to say what the setting accepts.
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
  }

  PropertyStore noValidity;
  const PropertyStore all = complete();
  // Copies every setting except default_key_validity, so the check meets a missing key rather than
  // a bad value. The message then names the key and the int range it accepts.
  for (const auto& [key, value] : all.entries()) {
    if (key != "default_key_validity") noValidity.set(key, value);
  }
  EXPECT_EQ(checked(noValidity),
            "default_key_validity is not a valid value. (PropertyStore does not contain key "
            "'default_key_validity'.) Accepted: a whole number from -2147483648 to 2147483647.");

  PropertyStore limited = complete();
  limited.parse("handshake_timeout=250");
  EXPECT_EQ(handshakeTimeout(limited), std::chrono::milliseconds(250));
  // Negative timeouts are passed through unchanged, with no clamping.
  limited.parse("handshake_timeout=-1");
  EXPECT_EQ(handshakeTimeout(limited), std::chrono::milliseconds(-1));
}

TEST(ZizirazurState, RoundTripAndFraming) {
  const std::string password(32, 'w');
  std::stringstream stream;
  writeSessionState(stream, password, "17");
  const std::string text = stream.str();
  // The stream begins with the version "1" on a line of its own.
  EXPECT_EQ(text.substr(0, 2), "1\n");
  // After the version line the text contains no blank, tab, CR or newline.
  EXPECT_EQ(text.find_first_of(" \t\r\n", 2), std::string::npos);
  EXPECT_EQ(readSessionState(stream, password), "17");
  EXPECT_EQ(Zizirazur::ZIZIRAZUR_FILE_VERSION, 1);

  // The version is checked before the password is used.
  std::istringstream other("2\n" + text.substr(2));
  EXPECT_EQ(errorOf<IOException>([&] { readSessionState(other, "not a key"); }),
            "Read file is not of same version of Zizirazur.");
  // Without the newline the version token runs into the body and no longer reads as 1.
  std::istringstream glued("1" + text.substr(2));
  EXPECT_EQ(errorOf<IOException>([&] { readSessionState(glued, password); }),
            "Read file is not of same version of Zizirazur.");
  std::istringstream wrongPassword(text);
  // A wrong 32-byte password passes the version check and fails at the MAC check.
  EXPECT_EQ(errorOf([&] { readSessionState(wrongPassword, std::string(32, 'x')); }),
            "HashVerificationFilter: message hash or MAC not valid");

  std::stringstream none;
  writeSessionState(none, password, "-1");
  EXPECT_EQ(readSessionState(none, password), "-1");
  // "0" counts as a history ticket, while "-2" and "1 2" do not.
  EXPECT_TRUE(isHistoryTicket("0"));
  EXPECT_FALSE(isHistoryTicket("-2"));
  EXPECT_FALSE(isHistoryTicket("1 2"));
}

}  // namespace
}  // namespace orvex::cryptobox
