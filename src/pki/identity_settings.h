#pragma once

#include <string>

// Configuration keys that the identity classes (Credentials,
// PublicKeyLookup) read. They belong to the session layer's settings table;
// they are named here because that layer sits above this one, and it can use
// these constants instead of repeating the texts.
namespace orvex::cryptobox::identity_settings {

inline const std::string CERTIFICATE_EXCHANGE_ENABLED = "certificate_exchange_enabled";
inline const std::string CERTIFICATE_EXCHANGE_KEYSTORE = "certificate_exchange_keystore";
inline const std::string PUBLIC_KEY_LOOKUP_ENABLED = "public_key_lookup_enabled";
inline const std::string PUBLIC_KEY_LOOKUP_URL = "public_key_lookup_url";
inline const std::string KDI_KEY_STORES_PATH = "kdi_key_stores_path";
inline const std::string KEY_DIST_CREDENTIALS = "key_dist_credentials";
inline const std::string KEY_PATH = "key_path";
inline const std::string SIGNING_KEY_ALIAS = "signing_key_alias";
inline const std::string TRUST_STORE = "trust_store";
inline const std::string TRUST_STORE_PASSWORD = "trust_store_password";

}  // namespace orvex::cryptobox::identity_settings
