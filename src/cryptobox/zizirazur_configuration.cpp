/*
 * Names the settings the session layer reads, taking the identity layer's own key texts where both
 * layers read one, and checks a property store against them. checkConfiguration converts each key
 * to the type its reader uses and range-checks the default key validity. handshakeTimeout then
 * reads the one optional key that checkConfiguration allows, falling back to
 * DEFAULT_HANDSHAKE_TIMEOUT when it is absent.
 */
#include "cryptobox/zizirazur_configuration.h"

#include <functional>
#include <string>

#include "orvex/ephemeral_sym_key.h"
#include "pki/identity_settings.h"

namespace orvex::zizirazur {

namespace identity = cryptobox::identity_settings;

const std::string DEFAULT_CONFIGURATION = "default.config";
const std::string AUTOMATIC_REKEYING = "automatic_rekeying";
const std::string BACKEND_IP = "backend_IP";
const std::string BACKEND_PORT = "backend_port";
const std::string CACHE_EXPIRATION = "cache_expiration";
// The identity classes below this layer read these keys too; they name
// them, and the session layer takes the same texts.
const std::string CERTIFICATE_EXCHANGE_KEYSTORE = identity::CERTIFICATE_EXCHANGE_KEYSTORE;
const std::string CERTIFICATE_EXCHANGE_ENABLED = identity::CERTIFICATE_EXCHANGE_ENABLED;
const std::string DEFAULT_KEY_VALIDITY = "default_key_validity";
const std::string KDI_KEY_STORES_PATH = identity::KDI_KEY_STORES_PATH;
const std::string KEY_DIST_CREDENTIALS = identity::KEY_DIST_CREDENTIALS;
const std::string KEY_PATH = identity::KEY_PATH;
const std::string PRIVATE_API_KEY = "private_api_key";
const std::string PUBLIC_API_KEY = "public_api_key";
const std::string PUBLIC_KEY_LOOKUP_ENABLED = identity::PUBLIC_KEY_LOOKUP_ENABLED;
const std::string PUBLIC_KEY_LOOKUP_URL = identity::PUBLIC_KEY_LOOKUP_URL;
const std::string REQUIRE_SIGNED_KEYS = "require_signed_keys";
const std::string SIGNING_KEY_ALIAS = identity::SIGNING_KEY_ALIAS;
const std::string TRUST_STORE = identity::TRUST_STORE;
const std::string TRUST_STORE_PASSWORD = identity::TRUST_STORE_PASSWORD;
const std::string HANDSHAKE_TIMEOUT = "handshake_timeout";

}  // namespace orvex::zizirazur

namespace orvex::cryptobox {

using namespace orvex::zizirazur;

// Returns its argument unchanged, so a caller can check a store and pass it on in one expression.
// The BadFormatException thrown by the validity check below reaches the caller.
const PropertyStore& checkConfiguration(const PropertyStore& store) {
  const Configuration configuration(store);
  configuration.check<bool>(AUTOMATIC_REKEYING);
  configuration.check<std::string>(BACKEND_IP);
  configuration.check<int>(BACKEND_PORT);
  configuration.check<long>(CACHE_EXPIRATION);
  configuration.check<std::string>(CERTIFICATE_EXCHANGE_KEYSTORE);
  configuration.check<bool>(CERTIFICATE_EXCHANGE_ENABLED);
  // Every automatic handshake proposes this validity; a peer refuses one
  // above the ceiling, and a key without uses could never carry a payload.
  configuration.check<int>(DEFAULT_KEY_VALIDITY, [](int validity) {
    // For example, 0 is refused, 1 and EphemeralSymKey::MAX_VALIDITY are accepted, and
    // MAX_VALIDITY + 1 is refused.
    if (validity < 1 || validity > EphemeralSymKey::MAX_VALIDITY) {
      throw PropertyStore::BadFormatException(
          DEFAULT_KEY_VALIDITY + " is not a valid value. (Key validity must be between 1 and " +
          std::to_string(EphemeralSymKey::MAX_VALIDITY) + ".)");
    }
  });
  configuration.check<std::string>(KDI_KEY_STORES_PATH);
  configuration.check<std::string>(KEY_DIST_CREDENTIALS);
  configuration.check<std::string>(KEY_PATH);
  configuration.check<std::string>(PRIVATE_API_KEY);
  configuration.check<std::string>(PUBLIC_API_KEY);
  configuration.check<bool>(PUBLIC_KEY_LOOKUP_ENABLED);
  configuration.check<std::string>(PUBLIC_KEY_LOOKUP_URL);
  configuration.check<bool>(REQUIRE_SIGNED_KEYS);
  configuration.check<std::string>(SIGNING_KEY_ALIAS);
  configuration.check<std::string>(TRUST_STORE);
  configuration.check<std::string>(TRUST_STORE_PASSWORD);
  // This is the only optional key here: when it is absent nothing is checked and handshakeTimeout
  // returns the default. Its long type matches the cast in handshakeTimeout.
  if (store.contains(HANDSHAKE_TIMEOUT)) configuration.check<long>(HANDSHAKE_TIMEOUT);
  return store;
}

std::chrono::milliseconds handshakeTimeout(const PropertyStore& settings) {
  // An absent key gives 30000 ms, and a value of 5000 gives 5000 ms. Zero or negative values pass
  // through unchanged, and the caller reads them as no limit.
  if (!settings.contains(HANDSHAKE_TIMEOUT)) return DEFAULT_HANDSHAKE_TIMEOUT;
  return std::chrono::milliseconds(static_cast<long>(settings[HANDSHAKE_TIMEOUT]));
}

}  // namespace orvex::cryptobox
