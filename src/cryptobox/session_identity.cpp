#include "cryptobox/session_identity.h"

#include <filesystem>
#include <system_error>

#include "pki/crypto_util.h"
#include "pki/public_key_lookup.h"

namespace orvex::cryptobox {
namespace {

bool exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error) || error;  // unreadable counts as present
}

}  // namespace

Credentials loadOrRegisterIdentity(const std::string& uid, const std::string& password,
                                   const PropertyStore& settings) {
  const std::string keyStore = Credentials::getKeyStorePath(uid, settings);
  const std::string keyFiles = Credentials::getKeyPath(uid, settings);
  const bool store = exists(keyStore);
  const bool privateKey = exists(keyFiles + util::PRIVATE_KEY_EXTENSION);
  const bool publicKey = exists(keyFiles + util::PUBLIC_KEY_EXTENSION);
  if (store && privateKey && publicKey) return Credentials::load(uid, password, settings);
  if (store || privateKey || publicKey) {
    throw IOException("Stored identity of " + uid + " is incomplete (" +
                      (store ? "key files missing" : "key store missing") +
                      "); nothing was changed.");
  }
  const Credentials registered = PublicKeyLookup(settings).registerUID(uid, password);
  registered.save(password, settings);
  return registered;
}

}  // namespace orvex::cryptobox
