/*
 * Builds the text of a client configuration file from ClientSettings. A small Writer gathers "# "
 * comment lines, blank lines and key=value lines in a string stream. clientConfiguration writes
 * its sections in a fixed order: Kit, message service, key server with its transparency log,
 * identities, then session keys. It returns the whole text and leaves its destination to the
 * caller. Values come from the settings or from the header's constants. The three borrowed secret
 * pointers are dereferenced while writing, so they must be set.
 */
#include "client_config.h"

#include <sstream>

#include "kova/kit_configuration.h"
#include "pki/identity_settings.h"
#include "pki/key_transparency.h"

namespace kova_cli {
namespace {

namespace kit = orvex::kova;
namespace identity = orvex::cryptobox::identity_settings;

// The session layer's own settings (its identity settings are named by the
// identity classes, above).
constexpr const char* AUTOMATIC_REKEYING = "automatic_rekeying";
constexpr const char* BACKEND_IP = "backend_IP";
constexpr const char* BACKEND_PORT = "backend_port";
constexpr const char* CACHE_EXPIRATION = "cache_expiration";
constexpr const char* DEFAULT_KEY_VALIDITY = "default_key_validity";
constexpr const char* PRIVATE_API_KEY = "private_api_key";
constexpr const char* PUBLIC_API_KEY = "public_api_key";
constexpr const char* REQUIRE_SIGNED_KEYS = "require_signed_keys";
constexpr const char* HANDSHAKE_TIMEOUT = "handshake_timeout";

// Booleans are written as these literal words, because operator<< on a bool would print 1 or 0.
constexpr const char* TRUE_TEXT = "true";
constexpr const char* FALSE_TEXT = "false";
constexpr const char* URL_SCHEME = "https://";

class Writer {
 public:
  void comment(const std::string& text) { out_ << "# " << text << "\n"; }
  void blank() { out_ << "\n"; }
  // Any type with an operator<< can be a value: strings, the long and int defaults, and the
  // unsigned short ports, which print as decimal numbers. Nothing is quoted or escaped.
  template <typename Value>
  void set(const std::string& key, const Value& value) {
    out_ << key << "=" << value << "\n";
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

// Puts exactly one slash between directory and file, so "ids" and "ids/" both give
// "ids/certificate-exchange.p12".
std::string inDirectory(const std::string& directory, const std::string& file) {
  return directory.back() == '/' ? directory + file : directory + "/" + file;
}

}  // namespace

// relayPrivateKey, keyServerApiKey and trustStorePassword must point at live strings for the
// length of this call. The text holds copies of them once it returns.
std::string clientConfiguration(const ClientSettings& s) {
  Writer w;
  w.comment("Kova client configuration, written by `kova serve` at each start.");
  w.comment("Give this file to KovaKit, or to `kova init`, `kova encrypt` and `kova decrypt`.");
  w.comment("It holds the services' API keys and the trust store's password: share it only");
  w.comment("with the users of these servers. Several users may share it: each user's key");
  w.comment("files and key store are named after the UID in " + s.identities);
  w.comment("and sealed with that user's own password.");
  w.blank();
  w.comment("KovaKit");
  w.comment("Ask a message's sender for a key this user lacks, waiting at most the timeout");
  w.comment("(milliseconds; 0 or less waits without limit).");
  w.set(kit::AUTOMATIC_QUERY_ENABLED, TRUE_TEXT);
  w.set(kit::AUTOMATIC_QUERY_TIMEOUT, AUTOMATIC_QUERY_TIMEOUT_MS);
  w.comment("The file of one Kit's state (keys and replay windows), sealed with the password.");
  w.comment("It belongs to one user, so this shared file keeps no state (both left empty);");
  w.comment("a user who wants it sets both in a copy of their own.");
  // Written as "key=" with nothing after the sign, for every user of the shared file.
  w.set(kit::PERSISTENCE_PATH, "");
  w.set(kit::PERSISTENCE_PASSWORD, "");
  w.comment("How many recent nonces per key are remembered to refuse replays.");
  w.set(kit::NONCE_VALIDATOR_WINDOW_SIZE, NONCE_WINDOW_SIZE);
  w.comment("Whether keys received from others may be handed on to further users.");
  w.set(kit::KEY_RELAY_ENABLED, FALSE_TEXT);
  w.blank();
  w.comment("Message service (kova-relay)");
  w.set(BACKEND_IP, s.host);
  w.set(BACKEND_PORT, s.relayPort);
  w.set(PUBLIC_API_KEY, s.relayPublicKey);
  w.set(PRIVATE_API_KEY, *s.relayPrivateKey);
  w.blank();
  w.comment("Key server (kova-keyserver): users' certificates and long-term keys");
  w.set(identity::PUBLIC_KEY_LOOKUP_ENABLED, TRUE_TEXT);
  // The lookup URL reuses the shared host with the key server's own port. The relay is reached
  // through backend_IP and backend_port above instead.
  w.set(identity::PUBLIC_KEY_LOOKUP_URL,
        std::string(URL_SCHEME) + s.host + ":" + std::to_string(s.keyServerPort));
  w.set(identity::KEY_DIST_CREDENTIALS, *s.keyServerApiKey);
  w.set(identity::TRUST_STORE, s.trustStore);
  w.set(identity::TRUST_STORE_PASSWORD, *s.trustStorePassword);
  w.comment("Every certificate the key server answers must be in its transparency log:");
  w.comment("the proof is checked with the log's public key, and the newest checkpoint seen");
  w.comment("is kept in kdi_key_stores_path (*.checkpoint).");
  // The mode is the fixed word "enforce"; only the log's key and origin come from the settings.
  w.set(orvex::cryptobox::KEY_TRANSPARENCY, "enforce");
  w.set(orvex::cryptobox::KEY_TRANSPARENCY_LOG_KEY, s.logPublicKey);
  w.set(orvex::cryptobox::KEY_TRANSPARENCY_LOG_ORIGIN, s.logOrigin);
  w.blank();
  w.comment("Identities: key files <UID>.key* in key_path, key stores <UID>.jks in");
  w.comment("kdi_key_stores_path. Certificate exchange would use one key store for every");
  w.comment("user of this file, so it stays off here.");
  w.set(identity::KEY_PATH, s.identities);
  // key_path and kdi_key_stores_path name the same directory, so each UID's key files and key
  // store sit side by side, told apart by their file names.
  w.set(identity::KDI_KEY_STORES_PATH, s.identities);
  w.set(identity::SIGNING_KEY_ALIAS, SIGNING_KEY_ALIAS_NAME);
  w.set(identity::CERTIFICATE_EXCHANGE_ENABLED, FALSE_TEXT);
  // Still written while certificate exchange is off, as a file inside the identities directory.
  w.set(identity::CERTIFICATE_EXCHANGE_KEYSTORE,
        inDirectory(s.identities, CERTIFICATE_EXCHANGE_STORE_FILE));
  w.blank();
  w.comment("Session keys between two users");
  w.comment("Agree a session key by handshake when none is usable, valid for this many uses.");
  w.set(AUTOMATIC_REKEYING, TRUE_TEXT);
  w.set(DEFAULT_KEY_VALIDITY, DEFAULT_KEY_VALIDITY_USES);
  w.comment("Seconds peers' certificates and keys stay cached (-1: for ever).");
  w.set(CACHE_EXPIRATION, CACHE_EXPIRATION_SECONDS);
  w.comment("Milliseconds a wait for a handshake or a peer's key may take (0 or less: no limit).");
  w.set(HANDSHAKE_TIMEOUT, HANDSHAKE_TIMEOUT_MS);
  w.set(REQUIRE_SIGNED_KEYS, TRUE_TEXT);
  return w.text();
}

}  // namespace kova_cli
