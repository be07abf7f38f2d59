/*
 * Scans a loaded configuration once, warning about each key that is in no known setting list and
 * collecting the names of secret settings that hold a non-empty value. Only when some secret is
 * held and the store came from a file that stat can read does it check that file's mode. Both name
 * sets are built on first use and shared by later calls.
 */
#include "kova/configuration_audit.h"

#include <sys/stat.h>

#include <set>
#include <string>

#include "kova/kit_configuration.h"
#include "orvex/log.h"
#include "orvex/zizirazur.h"
#include "pki/key_transparency.h"

namespace orvex::kova {
namespace {

const std::set<std::string>& knownSettings() {
  // A key added to the Kit or the session layer must be listed here too, or every file that sets
  // it draws a warning.
  static const std::set<std::string> known = {
      AUTOMATIC_QUERY_ENABLED, AUTOMATIC_QUERY_TIMEOUT, PERSISTENCE_PATH, PERSISTENCE_PASSWORD,
      NONCE_VALIDATOR_WINDOW_SIZE, KEY_RELAY_ENABLED, PERSISTENCE_SYNC,
      AUTOMATIC_GROUP_REKEYING, KEY_RETENTION_DAYS,
      zizirazur::AUTOMATIC_REKEYING, zizirazur::BACKEND_IP, zizirazur::BACKEND_PORT,
      zizirazur::CACHE_EXPIRATION, zizirazur::CERTIFICATE_EXCHANGE_KEYSTORE,
      zizirazur::CERTIFICATE_EXCHANGE_ENABLED, zizirazur::DEFAULT_KEY_VALIDITY,
      zizirazur::KDI_KEY_STORES_PATH, zizirazur::KEY_DIST_CREDENTIALS, zizirazur::KEY_PATH,
      zizirazur::PRIVATE_API_KEY, zizirazur::PUBLIC_API_KEY,
      zizirazur::PUBLIC_KEY_LOOKUP_ENABLED, zizirazur::PUBLIC_KEY_LOOKUP_URL,
      zizirazur::REQUIRE_SIGNED_KEYS, zizirazur::SIGNING_KEY_ALIAS, zizirazur::TRUST_STORE,
      zizirazur::TRUST_STORE_PASSWORD, zizirazur::HANDSHAKE_TIMEOUT,
      cryptobox::KEY_TRANSPARENCY, cryptobox::KEY_TRANSPARENCY_LOG_KEY,
      cryptobox::KEY_TRANSPARENCY_LOG_ORIGIN};
  return known;
}

// Settings whose values let someone act as this user or its application.
const std::set<std::string>& secretSettings() {
  static const std::set<std::string> secrets = {
      zizirazur::PRIVATE_API_KEY, zizirazur::KEY_DIST_CREDENTIALS,
      zizirazur::TRUST_STORE_PASSWORD, PERSISTENCE_PASSWORD};
  return secrets;
}

void warn(const std::string& text) { Log::log(LOG_LEVEL_WARN, LOG_CONTEXT_LOCAL, text); }

}  // namespace

void auditConfiguration(const PropertyStore& store) {
  std::string secretsHeld;
  for (const auto& [key, value] : store.entries()) {
    if (knownSettings().count(key) == 0) {
      // The key is the file owner's text, but a log line is no place for
      // terminal escapes whoever wrote them.
      std::string shown;
      // For example, a key with a tab between a and b is shown as a?b. Every byte outside
      // printable ASCII, including each byte of a UTF-8 letter, becomes one '?'.
      for (const char c : key) shown += (c >= ' ' && c < 0x7f) ? c : '?';
      warn("Unknown setting '" + shown + "' " + store.whereIs(key) +
           " is ignored; is its name misspelt?");
    }
    if (secretSettings().count(key) != 0 && !value.text().empty()) {
      secretsHeld += (secretsHeld.empty() ? "" : ", ") + key;
    }
  }
  struct stat info {};
  if (secretsHeld.empty() || store.path().empty() || ::stat(store.path().c_str(), &info) != 0) {
    return;
  }
  // Any group or other permission bit counts: 0600 passes, while 0640 or even 0620 warns.
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    warn(store.path() + " holds secrets (" + secretsHeld +
         ") and can be read by its group or other users: run chmod 600 " + store.path() + ".");
  }
}

}  // namespace orvex::kova
