/*
 * Builds, loads and saves the local identity from configuration settings. Paths come from
 * getKeyPath and getKeyStorePath, the key-agreement pair comes from sealed key files through
 * util::loadKeys and util::storeKeys, and the signing key with its chain comes from a KeyStore.
 * The constructor signs the pair's public key at once, and the assignments and the destructor wipe
 * the signing key they discard.
 */
#include "pki/credentials.h"

#include <openssl/crypto.h>

#include <utility>

#include "core/secret.h"
#include "orvex/text.h"
#include "pki/crypto_util.h"
#include "pki/identity_settings.h"
#include "pki/key_agreement.h"
#include "pki/sign_util.h"

namespace orvex::cryptobox {
namespace {

namespace settings = identity_settings;

constexpr const char* KEY_FILE_SUFFIX = ".key";
constexpr const char* KEY_STORE_SUFFIX = ".jks";
constexpr const char* NO_MODE = "Neither certificate exchange nor public key lookup is enabled.";

std::string text(const PropertyStore& configuration, const std::string& key) {
  const std::string value = configuration[key];
  return value;
}

KeyStore openTrustStore(const PropertyStore& configuration) {
  return KeyStore(text(configuration, settings::TRUST_STORE),
                  text(configuration, settings::TRUST_STORE_PASSWORD));
}

}  // namespace

// The signature is computed in the initializer list, so no Credentials object exists if the
// signing key cannot sign.
Credentials::Credentials(const std::string& uid, const KeyPair& cryptoKeyPair,
                         const std::string& signingKey, const std::vector<Certificate>& chain,
                         const KeyStore& trustStore)
    : uid_(uid),
      cryptoKeyPair_(cryptoKeyPair),
      signingKey_(signingKey),
      cryptoPublicKeySignature_(SignUtil::signData(cryptoKeyPair.getPublicKey(), signingKey)),
      certificateChain_(chain),
      trustStore_(trustStore) {}

Credentials& Credentials::operator=(const Credentials& other) {
  if (this == &other) return *this;
  uid_ = other.uid_;
  cryptoKeyPair_ = other.cryptoKeyPair_;
  util::assignSecret(signingKey_, other.signingKey_);
  cryptoPublicKeySignature_ = other.cryptoPublicKeySignature_;
  certificateChain_ = other.certificateChain_;
  trustStore_ = other.trustStore_;
  return *this;
}

Credentials& Credentials::operator=(Credentials&& other) noexcept {
  if (this == &other) return *this;
  uid_ = std::move(other.uid_);
  cryptoKeyPair_ = std::move(other.cryptoKeyPair_);
  util::assignSecret(signingKey_, std::move(other.signingKey_));
  cryptoPublicKeySignature_ = std::move(other.cryptoPublicKeySignature_);
  certificateChain_ = std::move(other.certificateChain_);
  trustStore_ = std::move(other.trustStore_);
  return *this;
}

Credentials::~Credentials() { util::wipe(signingKey_); }

std::string Credentials::getKeyPath(const std::string& uid, const PropertyStore& configuration) {
  return util::getPath(text(configuration, settings::KEY_PATH), uid + KEY_FILE_SUFFIX);
}

std::string Credentials::getKeyStorePath(const std::string& uid,
                                         const PropertyStore& configuration) {
  // Certificate exchange is checked first; when both settings are true, the one configured
  // keystore is used and the UID plays no part in the path.
  if (static_cast<bool>(configuration[settings::CERTIFICATE_EXCHANGE_ENABLED])) {
    return text(configuration, settings::CERTIFICATE_EXCHANGE_KEYSTORE);
  }
  if (static_cast<bool>(configuration[settings::PUBLIC_KEY_LOOKUP_ENABLED])) {
    // Public key lookup keeps one PKCS#12 file per user, e.g. UID "u1" gives
    // getPath(kdi_key_stores_path, "u1.jks").
    return util::getPath(text(configuration, settings::KDI_KEY_STORES_PATH),
                         uid + KEY_STORE_SUFFIX);
  }
  throw BadConfigurationException(NO_MODE);
}

KeyPair Credentials::loadKeys(const std::string& uid, const std::string& password,
                              const PropertyStore& configuration) {
  try {
    // util::loadKeys reports missing key files, and a salt that cannot be stored, as IOException,
    // so both give a new pair here. A wrong password throws from decryption and is not caught. The
    // new pair is not written anywhere by this method.
    return util::loadKeys(getKeyPath(uid, configuration), password);
  } catch (const IOException&) {
    return KeyAgreement::generateKeyPair();
  }
}

bool Credentials::testCredentials(const std::string& uid, const std::string& password,
                                  const PropertyStore& configuration) {
  try {
    // Same split as loadKeys: only IOException means false, and the loaded pair is discarded.
    util::loadKeys(getKeyPath(uid, configuration), password);
    return true;
  } catch (const IOException&) {
    return false;
  }
}

Credentials Credentials::load(const std::string& uid, const std::string& password,
                              const PropertyStore& configuration) {
  // Key files come first, then the key store, which throws unless a mode is enabled, and the trust
  // store last, inside the constructor call.
  const KeyPair keys = loadKeys(uid, password, configuration);
  const KeyStore store(getKeyStorePath(uid, configuration), password);
  const std::string alias = text(configuration, settings::SIGNING_KEY_ALIAS);
  std::string signing_key = store.getKey(alias, password);
  const std::vector<Certificate> chain = store.getCertificateChain(alias);
  Credentials credentials(uid, keys, signing_key, chain, openTrustStore(configuration));
  // Cleanses the local copy once the Credentials object holds its own.
  OPENSSL_cleanse(signing_key.data(), signing_key.size());
  return credentials;
}

void Credentials::save(const std::string& password, const PropertyStore& configuration) const {
  // The key store takes its entry certificate from the end of the chain; ours
  // is first.
  std::vector<Certificate> stored_order(certificateChain_.rbegin(), certificateChain_.rend());
  // The key store is written before the key files, so when storeKeys throws, the new key store
  // entry stays written.
  KeyStore store(getKeyStorePath(uid_, configuration), password);
  store.setKeyEntry(text(configuration, settings::SIGNING_KEY_ALIAS), signingKey_, password,
                    stored_order);
  util::storeKeys(cryptoKeyPair_, getKeyPath(uid_, configuration), password);
}

}  // namespace orvex::cryptobox
