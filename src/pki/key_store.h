#pragma once

#include <string>
#include <vector>

#include "orvex/exception.h"
#include "pki/certificate.h"
#include "pki/cipher_exception.h"
#include "pki/der_codec.h"

namespace orvex::cryptobox {

// A PKCS#12 file holding one private key with its certificate chain,
// protected by a password: the identity's signing key, or (without a key) the
// trust store holding the certificate authority. Holds only the path and the
// password; every call opens, reads or writes and closes the file itself, so
// a KeyStore may be copied freely. Calls on different objects for the same
// path are not coordinated.
class KeyStore {
 public:
  class Exception : public ::orvex::Exception {
   public:
    explicit Exception(const std::string& message) : ::orvex::Exception(message) {}
  };

  // Path and password empty.
  KeyStore() = default;
  // `password` opens the file when reading.
  KeyStore(const std::string& path, const std::string& password);
  KeyStore(const KeyStore&) = default;
  KeyStore(KeyStore&&) noexcept = default;
  // Assignments wipe the password they replace.
  KeyStore& operator=(const KeyStore& other);
  KeyStore& operator=(KeyStore&& other) noexcept;
  ~KeyStore();  // wipes the password

  // The certificates of the file: the key's certificate first (when the file
  // holds a key), then the further certificates in the reverse of their order
  // in the file. The file holds one entry, returned whatever `alias` asks for.
  // Throws IOException "Error opening file <path>" / "Error reading PKCS#12
  // file" when the file cannot be opened / is not DER PKCS#12, CipherException
  // "Error parsing PKCS#12 file" for a wrong password or damaged contents,
  // "Could not encode certificate." when a certificate cannot be encoded.
  std::vector<Certificate> getCertificateChain(const std::string& alias) const;

  // The private key as unencrypted PKCS#8 DER; empty when the file holds no
  // key. Neither `alias` nor `keyPassword` changes the result. Throws
  // IOException "Error opening file <path>", CipherException "Error reading
  // PKCS#12 file" / "Error parsing PKCS#12 file" / "Could not decrypt private
  // key.".
  std::string getKey(const std::string& alias, const std::string& keyPassword) const;

  // Replaces the file with one entry: `key` (PKCS#8 DER) with the last
  // certificate of `chain` as its certificate, named `alias`, and every
  // certificate of `chain` as further certificates, protected by `password`
  // (not the store's). Written with OpenSSL's current default algorithms and
  // 2048 iterations to a temporary file beside the old one, which is renamed
  // over it, so a failed write leaves the previous file; mode 0600.
  // Throws IllegalArgumentException for an empty chain, CipherException
  // "Couldn't load certificate chain (depth=N)." for a certificate that does
  // not decode, "Error generating a valid PKCS12 certificate." when the key
  // does not decode or match the certificate, IOException "Error opening file
  // <path>" / "Error writing PKCS12 structure." when the file cannot be
  // written.
  void setKeyEntry(const std::string& alias, const std::string& key, const std::string& password,
                   const std::vector<Certificate>& chain);

  // Not supported: always throws KeyStore::Exception.
  void setCertificateEntry(const std::string& alias, const std::string& certificate);

  const std::string& getPath() const { return path_; }

 private:
  std::string path_;
  std::string password_;
};

}  // namespace orvex::cryptobox
