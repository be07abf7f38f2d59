#pragma once

#include <string>
#include <vector>

#include "orvex/key_pair.h"
#include "orvex/property_store.h"
#include "pki/certificate.h"
#include "pki/key_store.h"

namespace orvex::cryptobox {

// The local identity: UID, long-term elliptic-curve key-agreement pair, RSA
// signing key, the signature that binds the pair's public key to the signing
// key, the certificate chain and the trust store. Immutable after
// construction, so it may be read on any thread without a lock.
//
// Files of one identity (settings of the configuration):
//   key files    getPath(key_path, UID + ".key") + "priv" / "pub" / "salt"
//   key store    certificate_exchange_keystore when certificate exchange is
//                enabled, else getPath(kdi_key_stores_path, UID + ".jks")
//                (PKCS#12) when public key lookup is enabled
//   trust store  trust_store, opened with trust_store_password
class Credentials {
 public:
  // `chain` starts with the identity's own certificate (the one for
  // `signingKey`), followed by the certificates that issued it. Signs the
  // public key of `cryptoKeyPair` with `signingKey` (RSA-PSS). Throws
  // SignUtil::SigningFailedException when the signing key is unusable.
  Credentials(const std::string& uid, const KeyPair& cryptoKeyPair, const std::string& signingKey,
              const std::vector<Certificate>& chain, const KeyStore& trustStore);
  Credentials(const Credentials&) = default;
  Credentials(Credentials&&) noexcept = default;
  // Assignments wipe the signing key they replace.
  Credentials& operator=(const Credentials& other);
  Credentials& operator=(Credentials&& other) noexcept;
  ~Credentials();  // wipes the signing key

  // Reads a stored identity: the key files (a new pair when they are missing,
  // see loadKeys), the signing key and chain from the key store (entry named
  // by signing_key_alias, opened with `password`) and the trust store. Errors
  // of the key store (IOException "Error opening file <path>", CipherException
  // "Error parsing PKCS#12 file" for a wrong password, ...) pass through;
  // BadConfigurationException when neither mode is enabled.
  static Credentials load(const std::string& uid, const std::string& password,
                          const PropertyStore& configuration);

  // Writes the key store (signing key with the chain, sealed with
  // `password`; its entry certificate is the identity's own) and the key
  // files (sealed with `password`). Throws the key store's and the key
  // files' errors.
  void save(const std::string& password, const PropertyStore& configuration) const;

  // The key files' pair; when a key file cannot be opened (IOException), a
  // newly generated pair instead. A wrong password shows as the key files'
  // decryption error.
  static KeyPair loadKeys(const std::string& uid, const std::string& password,
                          const PropertyStore& configuration);

  // True when the key files open with `password`; false when they cannot be
  // opened. Other errors (a wrong password) are thrown.
  static bool testCredentials(const std::string& uid, const std::string& password,
                              const PropertyStore& configuration);

  // The key-file prefix: getPath(key_path, uid + ".key").
  static std::string getKeyPath(const std::string& uid, const PropertyStore& configuration);

  // The key store path of the enabled mode (certificate exchange first).
  // Throws BadConfigurationException "Neither certificate exchange nor public
  // key lookup is enabled." when neither is.
  static std::string getKeyStorePath(const std::string& uid, const PropertyStore& configuration);

  const std::string& uid() const { return uid_; }
  const KeyPair& cryptoKeyPair() const { return cryptoKeyPair_; }
  const std::string& privateSigningKey() const { return signingKey_; }
  const std::string& cryptoPublicKeySignature() const { return cryptoPublicKeySignature_; }
  // Leaf (the identity's certificate) first.
  const std::vector<Certificate>& certificateChain() const { return certificateChain_; }
  const KeyStore& trustStore() const { return trustStore_; }

 private:
  std::string uid_;
  KeyPair cryptoKeyPair_;
  std::string signingKey_;
  std::string cryptoPublicKeySignature_;
  std::vector<Certificate> certificateChain_;
  KeyStore trustStore_;
};

}  // namespace orvex::cryptobox
