/*
 * Manages the files of a stored identity: the key store, plus the private, public and salt key
 * files whose paths Credentials derives from the settings. loadOrRegisterIdentity loads a complete
 * identity and refuses a partial one. Otherwise it checks the UID and that each file can be
 * written, then registers at the key server and saves. changeIdentityPassword backs up each
 * existing file as .old, restores the backups if saving fails and deletes them after success.
 * revokeIdentity revokes at the key server before removing the files.
 */
#include "cryptobox/session_identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/log_text.h"
#include "outbox/util.h"
#include "pki/crypto_util.h"
#include "pki/public_key_lookup.h"

namespace orvex::cryptobox {
namespace {

bool exists(const std::string& path) {
  std::error_code error;
  // A path that cannot be checked therefore blocks registration rather than being overwritten.
  return std::filesystem::exists(path, error) || error;  // unreadable counts as present
}

// Whether a file can be made at `path`: its directory exists and takes a
// new file. Tried with a file of our own beside it, removed at once, so
// nothing of the identity is written before the UID is registered.
void checkWritable(const std::string& uid, const std::string& path) {
  const std::filesystem::path target(path);
  const std::filesystem::path directory =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  // mkostemp replaces the trailing XXXXXX with a unique suffix and creates the file exclusively,
  // so the probe never opens an existing file.
  std::string probe = (directory / (".kova-probe-XXXXXX")).string();
  std::vector<char> name(probe.begin(), probe.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    throw IOException("The identity of " + uid + " cannot be stored at " + path + " (" +
                      std::strerror(error) +
                      "): check key_path, kdi_key_stores_path or certificate_exchange_keystore. "
                      "Nothing was registered.");
  }
  ::close(fd);
  ::unlink(name.data());
}

}  // namespace

bool hasStoredIdentity(const std::string& uid, const PropertyStore& settings) {
  const std::string keyFiles = Credentials::getKeyPath(uid, settings);
  // Any one of these three files counts as a stored identity; a salt file alone does not.
  return exists(Credentials::getKeyStorePath(uid, settings)) ||
         exists(keyFiles + util::PRIVATE_KEY_EXTENSION) ||
         exists(keyFiles + util::PUBLIC_KEY_EXTENSION);
}

void changeIdentityPassword(const std::string& uid, const std::string& oldPassword,
                            const std::string& newPassword, const PropertyStore& settings) {
  if (!hasStoredIdentity(uid, settings)) {
    throw IOException("No identity of " + uid + " is stored; nothing was changed.");
  }
  // Loaded with the old password before any file is copied, so a load that throws leaves every
  // file unchanged.
  const Credentials identity = Credentials::load(uid, oldPassword, settings);
  const std::string keyFiles = Credentials::getKeyPath(uid, settings);
  std::vector<std::string> kept;
  const auto putBack = [&] {
    for (const std::string& path : kept) {
      std::error_code ignored;
      std::filesystem::rename(path + ".old", path, ignored);
    }
  };
  try {
    for (const std::string& path :
         {Credentials::getKeyStorePath(uid, settings), keyFiles + util::PRIVATE_KEY_EXTENSION,
          keyFiles + util::PUBLIC_KEY_EXTENSION, keyFiles + util::SALT_EXTENSION}) {
      // Absent files get no backup, so putBack restores only files that existed.
      if (!std::filesystem::exists(path)) continue;
      // overwrite_existing replaces a leftover .old file instead of failing.
      std::filesystem::copy_file(path, path + ".old",
                                 std::filesystem::copy_options::overwrite_existing);
      kept.push_back(path);
    }
    identity.save(newPassword, settings);
  } catch (const std::filesystem::filesystem_error& e) {
    // putBack renames each backup over its file and ignores its own errors, so the exception
    // thrown is the one that stopped the save.
    putBack();
    throw IOException(std::string("The password of ") + uid + " was not changed: " + e.what());
  } catch (...) {
    putBack();
    throw;
  }
  // Backups are removed only after the save succeeded; a removal that fails is ignored and leaves
  // its .old file behind.
  for (const std::string& path : kept) {
    std::error_code ignored;
    std::filesystem::remove(path + ".old", ignored);
  }
}

void revokeIdentity(const std::string& uid, const std::string& password,
                    const PropertyStore& settings) {
  // Revoked first: if the key server refuses, this throws and the local files stay.
  PublicKeyLookup(settings).revokeUID(uid, password);
  const std::string keyFiles = Credentials::getKeyPath(uid, settings);
  for (const std::string& path :
       {Credentials::getKeyStorePath(uid, settings), keyFiles + util::PRIVATE_KEY_EXTENSION,
        keyFiles + util::PUBLIC_KEY_EXTENSION, keyFiles + util::SALT_EXTENSION}) {
    std::error_code ignored;
    // Errors are ignored, so a missing file does not stop removal of the rest.
    std::filesystem::remove(path, ignored);
  }
}

Credentials loadOrRegisterIdentity(const std::string& uid, const std::string& password,
                                   const PropertyStore& settings) {
  const std::string keyStore = Credentials::getKeyStorePath(uid, settings);
  const std::string keyFiles = Credentials::getKeyPath(uid, settings);
  const bool store = exists(keyStore);
  const bool privateKey = exists(keyFiles + util::PRIVATE_KEY_EXTENSION);
  const bool publicKey = exists(keyFiles + util::PUBLIC_KEY_EXTENSION);
  if (store && privateKey && publicKey) return Credentials::load(uid, password, settings);
  if (store || privateKey || publicKey) {
    // Example: with the store present and the private key missing, store is true, so the message
    // says key files are missing.
    throw IOException("Stored identity of " + uid + " is incomplete (" +
                      (store ? "key files missing" : "key store missing") +
                      "); nothing was changed.");
  }
  // A registered UID cannot be registered again until it is revoked, so
  // everything that can be known to fail is checked before the key server
  // is asked.
  if (!outbox::Util::isUID(uid)) {
    throw IllegalArgumentException("Not a valid UID: " + util::printable(uid) +
                                   ". A UID is '~' followed by 40 printable ASCII characters "
                                   "other than '/'.");
  }
  for (const std::string& path :
       {keyStore, keyFiles + util::PRIVATE_KEY_EXTENSION, keyFiles + util::PUBLIC_KEY_EXTENSION,
        keyFiles + util::SALT_EXTENSION}) {
    // Throws an IOException naming the path for the first file whose directory refuses a new file.
    checkWritable(uid, path);
  }
  const Credentials registered = PublicKeyLookup(settings, uid).registerUID(uid, password);
  try {
    registered.save(password, settings);
  } catch (const Exception& e) {
    // After registration, a failed save becomes an IOException with recovery steps; the
    // registration at the key server stands.
    throw IOException(uid + " was registered at the key server, but its identity could not be "
                      "saved (" + e.what() + "). To use the UID again, revoke it with its "
                      "password (kova revoke) and set it up anew.");
  }
  return registered;
}

}  // namespace orvex::cryptobox
