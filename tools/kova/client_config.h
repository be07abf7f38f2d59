#pragma once

#include <string>

namespace kova_cli {

// What a client needs to reach the servers of one `kova serve`.
struct ClientSettings {
  std::string host;
  unsigned short relayPort = 0;
  unsigned short keyServerPort = 0;
  std::string relayPublicKey;
  const std::string* relayPrivateKey = nullptr;  // secrets are borrowed, not copied
  const std::string* keyServerApiKey = nullptr;
  std::string trustStore;
  const std::string* trustStorePassword = nullptr;
  // The key server's transparency log: its public key (PEM file) and origin.
  std::string logPublicKey;
  std::string logOrigin;
  // Directory of the users' key files and key stores.
  std::string identities;
};

// Defaults of the settings that do not depend on the servers.
inline constexpr long AUTOMATIC_QUERY_TIMEOUT_MS = 30000;
inline constexpr long NONCE_WINDOW_SIZE = 1024;
inline constexpr long CACHE_EXPIRATION_SECONDS = 3600;
inline constexpr int DEFAULT_KEY_VALIDITY_USES = 100;
inline constexpr long HANDSHAKE_TIMEOUT_MS = 30000;
inline constexpr const char* SIGNING_KEY_ALIAS_NAME = "signing";
inline constexpr const char* CERTIFICATE_EXCHANGE_STORE_FILE = "certificate-exchange.p12";

// The text of a complete configuration file for KovaKit (the Kit's settings
// and the session layer's), as key=value lines with comments. Several users
// may share it: each user's key files and key store are named after the UID
// in the identities directory and sealed with that user's password, and the
// single-user settings (the Kit's state file) are left empty.
std::string clientConfiguration(const ClientSettings& settings);

}  // namespace kova_cli
