/*
 * Converts private keys, certificates and public keys between OpenSSL objects and DER strings.
 * Each decoder here compares the parse cursor with the input's end, so trailing bytes fail like
 * malformed input.
 */
#include "pki/der_codec.h"

#include <openssl/crypto.h>

#include "orvex/log.h"

namespace {

constexpr const char* CANNOT_READ_PRIVATE_KEY = "Can't read private key.";

const unsigned char* begin(const std::string& der) {
  return reinterpret_cast<const unsigned char*>(der.data());
}

// Runs an i2d_* encoder into `out` (replacing its content). False when the
// encoder fails.
template <typename T, typename Encoder>
bool encodeInto(T* object, Encoder encode, std::string& out) {
  // The first call with a null pointer gives the needed length; the second writes and advances the
  // cursor, and must report that same length.
  const int length = encode(object, nullptr);
  if (length <= 0) return false;
  std::string der(static_cast<std::size_t>(length), '\0');
  unsigned char* cursor = reinterpret_cast<unsigned char*>(der.data());
  if (encode(object, &cursor) != length) return false;
  // Swapping only on success leaves `out` untouched on every failure.
  out.swap(der);
  return true;
}

}  // namespace

bool EVP_PKEY_to_DER(EVP_PKEY* key, std::string& out) {
  if (key == nullptr) return false;
  orvex::openssl::Pkcs8InfoPtr info(EVP_PKEY2PKCS8(key));
  if (!info) {
    orvex::openssl::clearErrors();
    return false;
  }
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
  if (length <= 0) return false;
  // Written straight into `out` so that no other copy of the key is left.
  const std::size_t old_size = out.size();
  // Appending after old_size lets a failure be undone: 10 bytes plus a 100-byte key grow to 110,
  // and on failure those 100 bytes are wiped and the size returns to 10.
  out.resize(old_size + static_cast<std::size_t>(length));
  unsigned char* cursor = reinterpret_cast<unsigned char*>(out.data() + old_size);
  if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &cursor) != length) {
    OPENSSL_cleanse(out.data() + old_size, static_cast<std::size_t>(length));
    out.resize(old_size);
    orvex::openssl::clearErrors();
    return false;
  }
  return true;
}

bool EVP_PKEY_to_DER(EVP_PKEY* key, std::string& out, const std::string& /*password*/) {
  return EVP_PKEY_to_DER(key, out);
}

orvex::openssl::EvpPkey DER_to_EVP_PKEY(const std::string& der) {
  const unsigned char* cursor = begin(der);
  const unsigned char* const end = cursor + der.size();
  orvex::openssl::Pkcs8InfoPtr info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size())));
  orvex::openssl::EvpPkey key;
  // A key is built only when the parse used every byte; otherwise it stays null and takes the
  // logged error path.
  if (info && cursor == end) key.reset(EVP_PKCS82PKEY(info.get()));
  if (!key) {
    orvex::openssl::clearErrors();
    orvex::Log::log(orvex::LOG_LEVEL_ERROR, orvex::LOG_CONTEXT_LOCAL, CANNOT_READ_PRIVATE_KEY);
  }
  return key;
}

bool X509_to_DER(X509* certificate, std::string& out) {
  if (certificate == nullptr) return false;
  return encodeInto(certificate, i2d_X509, out);
}

orvex::openssl::X509Ptr DER_to_X509(const std::string& der) {
  const unsigned char* cursor = begin(der);
  const unsigned char* const end = cursor + der.size();
  orvex::openssl::X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  // A certificate followed by extra bytes is dropped, so the result is null.
  if (certificate && cursor != end) certificate.reset();
  if (!certificate) orvex::openssl::clearErrors();
  return certificate;
}

namespace orvex::openssl {

std::string toSubjectPublicKeyInfo(EVP_PKEY* key) {
  std::string der;
  // A null key or failed encoding leaves `der` empty.
  if (key == nullptr || !encodeInto(key, i2d_PUBKEY, der)) clearErrors();
  return der;
}

EvpPkey fromSubjectPublicKeyInfo(const std::string& der) {
  const unsigned char* cursor = begin(der);
  const unsigned char* const end = cursor + der.size();
  EvpPkey key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
  // On failure this decoder leaves OpenSSL's error queue as it is.
  if (key && cursor != end) key.reset();
  return key;
}

}  // namespace orvex::openssl
