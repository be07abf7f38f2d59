#include "pki/key_store.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "core/atomic_file.h"
#include "core/secret.h"
#include "orvex/log.h"

namespace orvex::cryptobox {
namespace {

// The repository path of this unit, named in the message of the operation it
// does not support.
constexpr const char* SOURCE_PATH = "src/pki/key_store.cpp";

constexpr int ITERATIONS = 2048;
constexpr int MAC_ITERATIONS = 2048;

constexpr const char* OPENING_FAILED = "Error opening file ";
constexpr const char* READING_FAILED = "Error reading PKCS#12 file";
constexpr const char* PARSING_FAILED = "Error parsing PKCS#12 file";
constexpr const char* ENCODING_FAILED = "Could not encode certificate.";
constexpr const char* KEY_FAILED = "Could not decrypt private key.";
constexpr const char* ALLOCATION_FAILED = "Error creating PKCS12 structure.";
constexpr const char* CREATING_FAILED = "Error generating a valid PKCS12 certificate.";
constexpr const char* EMPTY_CHAIN =
    "A key entry needs a certificate chain of at least one certificate.";
constexpr const char* WRITING_FAILED = "Error writing PKCS12 structure.";

// OpenSSL 3 keeps the algorithms of older PKCS#12 files (40-bit RC2, triple
// DES PBEs) in its legacy provider. Files are read in a library context of
// their own that has the legacy provider beside the default one when it can
// be loaded, so that the rest of the process keeps OpenSSL's defaults.
OSSL_LIB_CTX* readingContext() {
  static OSSL_LIB_CTX* context = [] {
    OSSL_LIB_CTX* made = OSSL_LIB_CTX_new();
    if (made == nullptr) return made;
    if (OSSL_PROVIDER_load(made, "default") == nullptr) {
      OSSL_LIB_CTX_free(made);
      return static_cast<OSSL_LIB_CTX*>(nullptr);
    }
    if (OSSL_PROVIDER_load(made, "legacy") == nullptr) {
      Log::log(LOG_LEVEL_VERBOSE, LOG_CONTEXT_LOCAL,
               "OpenSSL legacy provider not available: older key stores cannot be read.");
    }
    openssl::clearErrors();
    return made;
  }();  // kept for the life of the process
  return context;
}

// Makes the reading context this thread's default library context while
// alive (OpenSSL's default context is per thread).
class ReadingScope {
 public:
  ReadingScope() {
    if (OSSL_LIB_CTX* context = readingContext(); context != nullptr)
      previous_ = OSSL_LIB_CTX_set0_default(context);
  }
  ReadingScope(const ReadingScope&) = delete;
  ReadingScope& operator=(const ReadingScope&) = delete;
  ~ReadingScope() {
    if (previous_ != nullptr) OSSL_LIB_CTX_set0_default(previous_);
  }

 private:
  OSSL_LIB_CTX* previous_ = nullptr;
};

// What PKCS12_parse found in a file.
struct Contents {
  openssl::EvpPkey key;
  openssl::X509Ptr certificate;
  openssl::X509Stack further;
};

// Reads and parses the file; NotPkcs12 is thrown when the bytes are not DER
// PKCS#12.
template <typename NotPkcs12>
Contents readStore(const std::string& path, const std::string& password) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw IOException(OPENING_FAILED + path);
  const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};

  openssl::clearErrors();
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* const end = cursor + bytes.size();
  openssl::Pkcs12Ptr p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(bytes.size())));
  if (!p12 || cursor != end) {
    openssl::clearErrors();
    throw NotPkcs12(READING_FAILED);
  }

  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  STACK_OF(X509)* further = nullptr;
  const int parsed = PKCS12_parse(p12.get(), password.c_str(), &key, &certificate, &further);
  Contents contents{openssl::EvpPkey(key), openssl::X509Ptr(certificate),
                    openssl::X509Stack(further)};
  openssl::clearErrors();
  if (parsed != 1) throw CipherException(PARSING_FAILED);
  return contents;
}

Certificate toCertificate(X509* certificate) {
  std::string der;
  if (!X509_to_DER(certificate, der)) throw CipherException(ENCODING_FAILED);
  return Certificate(der);
}

// Replaces `path` with `data` through a 0600 temporary file in the same
// directory, so that a failed write leaves the old file as it was.
void replaceFile(const std::string& path, const std::string& data) {
  std::optional<util::AtomicFile> file;
  try {
    file.emplace(path);
  } catch (const IOException&) {
    throw IOException(OPENING_FAILED + path);
  }
  try {
    file->commit(data);
  } catch (const IOException&) {
    throw IOException(WRITING_FAILED);
  }
}

}  // namespace

KeyStore::KeyStore(const std::string& path, const std::string& password)
    : path_(path), password_(password) {}

KeyStore& KeyStore::operator=(const KeyStore& other) {
  if (this == &other) return *this;
  path_ = other.path_;
  util::assignSecret(password_, other.password_);
  return *this;
}

KeyStore& KeyStore::operator=(KeyStore&& other) noexcept {
  if (this == &other) return *this;
  path_ = std::move(other.path_);
  util::assignSecret(password_, std::move(other.password_));
  return *this;
}

KeyStore::~KeyStore() { util::wipe(password_); }

std::vector<Certificate> KeyStore::getCertificateChain(const std::string& /*alias*/) const {
  const ReadingScope scope;
  Contents contents = readStore<IOException>(path_, password_);
  std::vector<Certificate> chain;
  if (contents.certificate) {
    Certificate leaf = toCertificate(contents.certificate.get());
    Log::log(LOG_LEVEL_VERBOSE, LOG_CONTEXT_LOCAL,
             "Adding leaf certificate " + leaf.getAlias() + " to chain.");
    chain.push_back(std::move(leaf));
  }
  if (contents.further) {
    for (int index = sk_X509_num(contents.further.get()) - 1; index >= 0; --index)
      chain.push_back(toCertificate(sk_X509_value(contents.further.get(), index)));
  }
  return chain;
}

std::string KeyStore::getKey(const std::string& /*alias*/, const std::string& keyPassword) const {
  const ReadingScope scope;
  Contents contents = readStore<CipherException>(path_, password_);
  std::string der;
  if (contents.key && !EVP_PKEY_to_DER(contents.key.get(), der, keyPassword))
    throw CipherException(KEY_FAILED);
  return der;
}

void KeyStore::setKeyEntry(const std::string& alias, const std::string& key,
                           const std::string& password, const std::vector<Certificate>& chain) {
  if (chain.empty()) {
    throw IllegalArgumentException(EMPTY_CHAIN);
  }
  openssl::clearErrors();
  openssl::EvpPkey privateKey = DER_to_EVP_PKEY(key);

  openssl::X509Stack further(sk_X509_new_null());
  if (!further) throw CipherException(ALLOCATION_FAILED);
  for (std::size_t index = chain.size(); index-- > 0;) {
    openssl::X509Ptr certificate = DER_to_X509(chain[index].getEncoded());
    if (!certificate) {
      throw CipherException("Couldn't load certificate chain (depth=" + std::to_string(index) +
                            ").");
    }
    if (sk_X509_push(further.get(), certificate.get()) <= 0)
      throw CipherException(ALLOCATION_FAILED);
    certificate.release();  // owned by the stack now
  }
  // The entry's certificate is the last of the chain: the first pushed.
  X509* entry = sk_X509_value(further.get(), 0);

  // Without a key PKCS12_create would quietly write a certificate-only file.
  if (!privateKey) throw CipherException(CREATING_FAILED);
  // Zero algorithm identifiers select OpenSSL's current defaults.
  openssl::Pkcs12Ptr p12(PKCS12_create(password.c_str(), alias.c_str(), privateKey.get(), entry,
                                       further.get(), 0, 0, ITERATIONS, MAC_ITERATIONS, 0));
  if (!p12) {
    openssl::clearErrors();
    throw CipherException(CREATING_FAILED);
  }

  const int length = i2d_PKCS12(p12.get(), nullptr);
  std::string der(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  unsigned char* cursor = reinterpret_cast<unsigned char*>(der.data());
  if (length <= 0 || i2d_PKCS12(p12.get(), &cursor) != length) {
    openssl::clearErrors();
    throw IOException(WRITING_FAILED);
  }
  replaceFile(path_, der);
}

void KeyStore::setCertificateEntry(const std::string& /*alias*/,
                                   const std::string& /*certificate*/) {
  throw Exception(std::string(SOURCE_PATH) + "::setCertificateEntry is not implemented yet.");
}

}  // namespace orvex::cryptobox
