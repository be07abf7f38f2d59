/*
 * Keeps the key server's certificate authority in one directory: a random server secret, the
 * authority's P-256 key and self-signed certificate, a TLS certificate for the served host, and a
 * PKCS#12 trust store holding the authority certificate. The constructor runs its steps in a fixed
 * order. The secret comes first, because every private key file is sealed with it as an
 * AES-256-CBC PKCS#8 passphrase. Then the authority is loaded or created, the TLS certificate is
 * reused or reissued under it, and the trust store is written if absent. issueUserCertificate
 * later signs client certificates with the loaded authority key.
 */
#include "authority.h"

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <boost/asio/ip/address.hpp>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/atomic_file.h"
#include "core/secret.h"
#include "orvex/text.h"

namespace orvex::keyserver {
namespace {

// Lifetimes in days, turned into seconds with SECONDS_PER_DAY: the authority lasts 3650 days and a
// TLS certificate 365 days, i.e. 31,536,000 seconds.
constexpr long CA_DAYS = 3650;
constexpr long TLS_DAYS = 365;
constexpr long SECONDS_PER_DAY = 24 * 60 * 60;
// A TLS certificate closer than this to its end is replaced at start-up.
constexpr long TLS_RENEW_MARGIN_SECONDS = SECONDS_PER_DAY;
// The most a serial may have (20 octets): 158 random bits, so that key
// servers issuing under one authority never repeat a serial without
// having to agree on one.
constexpr int SERIAL_BYTES = 20;
// 32 random bytes, stored as 64 lowercase hex characters in the secret file.
constexpr int SECRET_BYTES = 32;
constexpr const char* CA_COMMON_NAME = "kova-keyserver certificate authority";

[[noreturn]] void fail(const std::string& context) { openssl::fail<std::runtime_error>(context); }

// Binary mode returns the bytes exactly as stored, line ends included.
std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A crash leaves either the old file or the complete new one.
void writeFileAtomically(const std::string& path, const std::string& content, mode_t mode) {
  util::AtomicFile(path, mode).commit(content);
}

openssl::BioPtr newMemoryBio() { return openssl::BioPtr(BIO_new(BIO_s_mem())); }

openssl::EvpPkey generateKey() {
  openssl::EvpPkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) fail("cannot generate a key");
  return key;
}

// The password is passed with its length, so it is used byte for byte as stored.
std::string sealKey(EVP_PKEY* key, const std::string& password) {
  auto bio = newMemoryBio();
  if (!bio ||
      PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_256_cbc(), password.data(),
                                    static_cast<int>(password.size()), nullptr, nullptr) != 1) {
    fail("cannot seal a private key");
  }
  return openssl::bioContent(bio.get());
}

// Returns a null key on a wrong password instead of throwing, so callers can try another password;
// clearing the error queue keeps the failed attempt out of later error messages.
openssl::EvpPkey readSealedKey(const std::string& pem, const std::string& password) {
  auto bio = openssl::memoryBio(pem);
  openssl::EvpPkey key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>(password.c_str())));
  openssl::clearErrors();
  return key;
}

// Two lowercase digits per byte, high nibble first: the bytes 0x0f 0xa0 give "0fa0".
std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text.push_back(DIGITS[bytes[i] >> 4]);
    text.push_back(DIGITS[bytes[i] & 0x0f]);
  }
  return text;
}

std::string certificateToPem(X509* certificate) {
  auto bio = newMemoryBio();
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) fail("cannot encode a certificate");
  return openssl::bioContent(bio.get());
}

// origin is used only to name the source in the error message.
openssl::X509Ptr certificateFromPem(const std::string& pem, const std::string& origin) {
  auto bio = openssl::memoryBio(pem);
  openssl::X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!certificate) fail("cannot read the certificate in " + origin);
  return certificate;
}

bool isIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

// The context comes from signIssued, which has already set the issuer and subject that the
// identifier extensions are computed from.
void addExtension(X509* certificate, X509V3_CTX* context, int nid, const std::string& value) {
  openssl::X509ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, context, nid, value.c_str()));
  if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) {
    fail("cannot add certificate extension " + value);
  }
}

// A version 3 certificate with a random positive serial, valid from now for
// `days`, for `key`, named CN=`commonName`; extensions and signature are
// added by the caller.
openssl::X509Ptr newCertificate(const std::string& commonName, EVP_PKEY* key, long days) {
  openssl::X509Ptr certificate(X509_new());
  if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1) {
    fail("cannot make a certificate");
  }
  // With bit 7 cleared and bit 6 set, the leading byte lies between 0x40 and 0x7f, so the serial
  // always fills all 20 octets.
  unsigned char serial[SERIAL_BYTES];
  if (RAND_bytes(serial, sizeof serial) != 1) fail("cannot draw a serial number");
  serial[0] &= 0x7f;  // positive
  serial[0] |= 0x40;  // and never zero
  openssl::BignumPtr number(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!number ||
      BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate.get())) == nullptr) {
    fail("cannot set a serial number");
  }
  X509_NAME* name = X509_get_subject_name(certificate.get());
  // notBefore is the current time and notAfter is days * 86400 seconds later.
  if (X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(commonName.c_str()),
                                 static_cast<int>(commonName.size()), -1, 0) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(certificate.get()), days * SECONDS_PER_DAY) == nullptr ||
      X509_set_pubkey(certificate.get(), key) != 1) {
    fail("cannot fill a certificate");
  }
  return certificate;
}

// Names `issuer` (the certificate itself for the authority) as the issuer of
// `certificate`, adds the extensions (NID, value) and signs with `issuerKey`.
void signIssued(X509* certificate, X509* issuer, EVP_PKEY* issuerKey,
                std::initializer_list<std::pair<int, std::string>> extensions,
                const std::string& what) {
  // For the self-signed authority, issuer and certificate are the same object, so its issuer name
  // equals its subject name.
  if (X509_set_issuer_name(certificate, X509_get_subject_name(issuer)) != 1) {
    fail("cannot name the issuer of " + what);
  }
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) addExtension(certificate, &context, nid, value);
  // X509_sign returns the signature length, so zero or less means failure.
  if (X509_sign(certificate, issuerKey, EVP_sha256()) <= 0) fail("cannot sign " + what);
}

}  // namespace

Authority::Authority(const std::string& directory, const std::string& host,
                     const std::string& trustStorePassword)
    : directory_(directory) {
  std::error_code ec;
  // Succeeds without error when the directory already exists.
  std::filesystem::create_directories(directory_, ec);
  if (ec) throw std::runtime_error("cannot create " + directory_ + ": " + ec.message());
  // Must run before any key is loaded or created, since all of them are sealed or unsealed with
  // secret_.
  loadOrCreateSecret();
  const bool haveCertificate = std::filesystem::exists(file(CA_CERTIFICATE_FILE));
  const bool haveKey = std::filesystem::exists(file(CA_KEY_FILE));
  // Half an authority is refused rather than replaced with a new authority next to the surviving
  // file.
  if (haveCertificate != haveKey) {
    throw std::runtime_error("incomplete authority in " + directory_ + ": " + CA_CERTIFICATE_FILE +
                             " and " + CA_KEY_FILE + " must both exist or both be absent");
  }
  if (haveCertificate) {
    loadAuthority(trustStorePassword);
  } else {
    createAuthority();
  }
  // Runs after the authority step, since the TLS certificate is checked against the authority and
  // signed by it.
  ensureTlsCertificate(host, trustStorePassword);
  ensureTrustStore(trustStorePassword);
}

// Overwrites the secret before its memory is released.
Authority::~Authority() { util::wipe(secret_); }

std::string Authority::file(const char* name) const { return util::getPath(directory_, name); }

void Authority::loadOrCreateSecret() {
  const std::string path = file(SERVER_SECRET_FILE);
  if (!std::filesystem::exists(path)) {
    unsigned char bytes[SECRET_BYTES];
    if (RAND_bytes(bytes, sizeof bytes) != 1) fail("cannot draw the server secret");
    std::string text = hex(bytes, sizeof bytes);
    // The raw bytes are cleansed at once; only the hex text, itself wiped at scope exit, is
    // written.
    OPENSSL_cleanse(bytes, sizeof bytes);
    const util::WipeOnExit<std::string> wipeText(text);
    // Two servers starting on one directory agree on the first secret written.
    util::AtomicFile(path, 0600).commitIfAbsent(text);
  }
  // The file is read back even right after writing, so a server that lost the race uses the secret
  // the other one committed.
  secret_ = readWholeFile(path);
  // An operator may have written the file with an editor: a final line feed
  // is no part of the secret.
  while (!secret_.empty() && (secret_.back() == '\n' || secret_.back() == '\r')) {
    // Each dropped character is zeroed first so it does not linger in the string's buffer; for
    // example, "ab12\r\n" ends as "ab12".
    secret_.back() = '\0';
    secret_.pop_back();
  }
  // A file that holds only line ends counts as empty too.
  if (secret_.empty()) throw std::runtime_error(path + " is empty");
}

openssl::EvpPkey Authority::unsealKey(const std::string& path,
                                      const std::string& trustStorePassword) {
  std::string pem = readWholeFile(path);
  const util::WipeOnExit<std::string> wipePem(pem);
  // The current secret is tried first, and the trust store password only as a fallback.
  if (auto key = readSealedKey(pem, secret_)) return key;
  auto key = readSealedKey(pem, trustStorePassword);
  if (!key) {
    throw std::runtime_error("cannot unseal " + path + " with " + file(SERVER_SECRET_FILE) +
                             " (nor with the trust store password of earlier versions)");
  }
  // Resealing with the secret lets the next start unseal on the first try; the atomic replacement
  // means a crash leaves the old sealed form, still readable through this fallback.
  writeFileAtomically(path, sealKey(key.get(), secret_), 0600);
  std::cerr << "kova-keyserver: " << path << " was sealed with the trust store password; sealed "
            << "again with " << file(SERVER_SECRET_FILE) << std::endl;
  return key;
}

openssl::EvpPkey Authority::loadOrCreateSealedKey(const std::string& path,
                                                  openssl::EvpPkey (*generate)()) const {
  // generate is called only when the file is absent, and its key is not returned directly: the
  // file is read back below, so concurrent starters share one key.
  if (!std::filesystem::exists(path)) {
    openssl::EvpPkey key = generate();
    std::string sealed = sealKey(key.get(), secret_);
    // Two servers starting on one directory agree on the first key written.
    util::AtomicFile(path, 0600).commitIfAbsent(sealed);
  }
  std::string pem = readWholeFile(path);
  const util::WipeOnExit<std::string> wipePem(pem);
  openssl::EvpPkey key = readSealedKey(pem, secret_);
  // Unlike unsealKey, this has no fallback to another password.
  if (!key) throw std::runtime_error("cannot unseal " + path + " with " + file(SERVER_SECRET_FILE));
  return key;
}

void Authority::createAuthority() {
  caKey_ = generateKey();
  caCertificate_ = newCertificate(CA_COMMON_NAME, caKey_.get(), CA_DAYS);
  X509* certificate = caCertificate_.get();
  // pathlen:0 lets this authority sign end-entity certificates but no further certificate
  // authorities.
  signIssued(certificate, certificate, caKey_.get(),
             {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
              {NID_key_usage, "critical,keyCertSign,cRLSign"},
              {NID_subject_key_identifier, "hash"},
              {NID_authority_key_identifier, "keyid:always"}},
             "the authority");
  caPem_ = certificateToPem(certificate);
  // The key first: a certificate without its key would block every later start.
  writeFileAtomically(file(CA_KEY_FILE), sealKey(caKey_.get(), secret_), 0600);
  writeFileAtomically(file(CA_CERTIFICATE_FILE), caPem_, 0644);
}

void Authority::loadAuthority(const std::string& trustStorePassword) {
  // The PEM is kept exactly as read, and is parsed separately into caCertificate_.
  caPem_ = readWholeFile(file(CA_CERTIFICATE_FILE));
  caCertificate_ = certificateFromPem(caPem_, file(CA_CERTIFICATE_FILE));
  caKey_ = unsealKey(file(CA_KEY_FILE), trustStorePassword);
  // Rejects a key and a certificate that come from different authorities in one directory.
  if (X509_check_private_key(caCertificate_.get(), caKey_.get()) != 1) {
    fail(file(CA_KEY_FILE) + " does not belong to " + file(CA_CERTIFICATE_FILE));
  }
}

void Authority::ensureTlsCertificate(const std::string& host,
                                     const std::string& trustStorePassword) {
  // Decides both how an existing certificate is matched against host and which subjectAltName type
  // a new one gets.
  const bool ip = isIpLiteral(host);
  // If only one of the two files exists, both are made anew below.
  if (std::filesystem::exists(file(TLS_CERTIFICATE_FILE)) &&
      std::filesystem::exists(file(TLS_KEY_FILE))) {
    auto certificate =
        certificateFromPem(readWholeFile(file(TLS_CERTIFICATE_FILE)), file(TLS_CERTIFICATE_FILE));
    auto key = unsealKey(file(TLS_KEY_FILE), trustStorePassword);
    // Now plus one day: a certificate whose notAfter falls within the next 24 hours does not count
    // as current.
    std::time_t renewAfter = std::time(nullptr) + TLS_RENEW_MARGIN_SECONDS;
    openssl::EvpPkey caPublic(X509_get_pubkey(caCertificate_.get()));
    const bool namesHost =
        ip ? X509_check_ip_asc(certificate.get(), host.c_str(), 0) == 1
           : X509_check_host(certificate.get(), host.c_str(), host.size(), 0, nullptr) == 1;
    // X509_cmp_time is positive only when notAfter is later than renewAfter; zero means the times
    // could not be compared, which also leads to a reissue.
    const bool current = X509_cmp_time(X509_get0_notAfter(certificate.get()), &renewAfter) > 0;
    // Checks the signature against the current authority key, so certificates issued by an earlier
    // authority are replaced.
    const bool ours = caPublic && X509_verify(certificate.get(), caPublic.get()) == 1;
    const bool matches = X509_check_private_key(certificate.get(), key.get()) == 1;
    // Failed checks leave entries in the OpenSSL error queue; they are cleared here because a
    // failure only means a reissue.
    openssl::clearErrors();
    if (namesHost && current && ours && matches) {
      tlsCertificate_ = std::move(certificate);
      tlsKey_ = std::move(key);
      return;
    }
  }
  // A reissue always draws a new key, and the key file is written before the certificate, as for
  // the authority.
  tlsKey_ = generateKey();
  tlsCertificate_ = newCertificate(host, tlsKey_.get(), TLS_DAYS);
  X509* certificate = tlsCertificate_.get();
  signIssued(certificate, caCertificate_.get(), caKey_.get(),
             {{NID_basic_constraints, "critical,CA:FALSE"},
              {NID_key_usage, "critical,digitalSignature"},
              {NID_ext_key_usage, "serverAuth"},
              {NID_subject_key_identifier, "hash"},
              {NID_authority_key_identifier, "keyid:always"},
              {NID_subject_alt_name, (ip ? "IP:" : "DNS:") + host}},
             "the TLS certificate");
  writeFileAtomically(file(TLS_KEY_FILE), sealKey(tlsKey_.get(), secret_), 0600);
  writeFileAtomically(file(TLS_CERTIFICATE_FILE), certificateToPem(certificate), 0644);
}

void Authority::ensureTrustStore(const std::string& trustStorePassword) const {
  // An existing store is left untouched, so the password matters only when the store is first
  // written.
  if (std::filesystem::exists(file(TRUST_STORE_FILE))) return;
  // The alias is set on a copy, leaving caCertificate_ unchanged.
  openssl::X509Ptr anchor(X509_dup(caCertificate_.get()));
  openssl::X509Stack certificates(sk_X509_new_null());
  if (!anchor || !certificates ||
      X509_alias_set1(anchor.get(),
                      reinterpret_cast<const unsigned char*>(
                          cryptobox::CertificateValidation::TRUST_ANCHOR_ALIAS),
                      -1) != 1 ||
      sk_X509_push(certificates.get(), anchor.get()) <= 0) {
    fail("cannot prepare the trust store");
  }
  // Released only after a successful push; on the failure path above, the unique pointer still
  // owns and frees the copy.
  anchor.release();  // owned by the stack now
  // No key and no end-entity certificate go in, only the CA list; the zeros ask PKCS12_create for
  // its default algorithms and iteration counts.
  openssl::Pkcs12Ptr store(PKCS12_create(trustStorePassword.c_str(), nullptr, nullptr, nullptr,
                                         certificates.get(), 0, 0, 0, 0, 0));
  auto bio = newMemoryBio();
  if (!store || !bio || i2d_PKCS12_bio(bio.get(), store.get()) != 1)
    fail("cannot make the trust store");
  writeFileAtomically(file(TRUST_STORE_FILE), openssl::bioContent(bio.get()), 0644);
}

// SHA-256 over the DER form of the certificate: 32 bytes, shown as 64 hex digits with no
// separators.
std::string Authority::fingerprintOf(const std::string& pem) {
  const auto certificate = certificateFromPem(pem, "the authority certificate");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate.get(), EVP_sha256(), digest, &length) != 1)
    fail("cannot fingerprint the authority certificate");
  return hex(digest, length);
}

// Only the public part of key goes into the certificate; the signature uses the authority key, and
// the result is returned as PEM, valid for USER_CERTIFICATE_DAYS from now.
std::string Authority::issueUserCertificate(const std::string& commonName, EVP_PKEY* key) const {
  auto issued = newCertificate(commonName, key, USER_CERTIFICATE_DAYS);
  X509* certificate = issued.get();
  signIssued(certificate, caCertificate_.get(), caKey_.get(),
             {{NID_basic_constraints, "critical,CA:FALSE"},
              {NID_key_usage, "critical,digitalSignature"},
              // Its CN is a name the user chose: never a server's certificate.
              {NID_ext_key_usage, "clientAuth"},
              {NID_subject_key_identifier, "hash"},
              {NID_authority_key_identifier, "keyid:always"}},
             "a user certificate");
  return certificateToPem(certificate);
}

}  // namespace orvex::keyserver
