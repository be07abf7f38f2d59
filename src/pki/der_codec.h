#pragma once

// Conversions between OpenSSL objects and the DER byte strings that the PKI
// classes keep. Every decoder takes the whole string: trailing bytes after
// the DER structure make it fail like any other malformed input.

#include <string>

#include "pki/openssl_util.h"

// Appends the DER of an unencrypted PKCS#8 PrivateKeyInfo holding `key` to
// `out`. False (and `out` unchanged) for a null key or when it cannot be
// encoded.
bool EVP_PKEY_to_DER(EVP_PKEY* key, std::string& out);

// As above. The key is always written unencrypted; `password` is accepted
// for callers that pass a key-store password and does not change the bytes.
bool EVP_PKEY_to_DER(EVP_PKEY* key, std::string& out, const std::string& password);

// Decodes PKCS#8 PrivateKeyInfo DER. Null when the bytes are no such key (the
// failure is logged as "Can't read private key.", level 5, context 8).
orvex::openssl::EvpPkey DER_to_EVP_PKEY(const std::string& der);

// Sets `out` to the DER of `certificate`; false (out unchanged) when it
// cannot be encoded.
bool X509_to_DER(X509* certificate, std::string& out);

// Decodes a DER certificate; null when the bytes are not one.
orvex::openssl::X509Ptr DER_to_X509(const std::string& der);

namespace orvex::cryptobox {
using ::DER_to_X509;
}  // namespace orvex::cryptobox

namespace orvex::openssl {

// DER of the X.509 SubjectPublicKeyInfo of `key` (named curve, uncompressed
// point for elliptic-curve keys). Empty when it cannot be encoded.
std::string toSubjectPublicKeyInfo(EVP_PKEY* key);

// Decodes SubjectPublicKeyInfo DER; null when the bytes are not one.
EvpPkey fromSubjectPublicKeyInfo(const std::string& der);

// Decodes PKCS#8 PrivateKeyInfo DER that must be exactly one key; throws E
// "Could not decode private key: <reason>" otherwise.
template <typename E>
EvpPkey fromPkcs8(const std::string& der) {
  clearErrors();
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* const end = cursor + der.size();
  Pkcs8InfoPtr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size())));
  if (!info) fail<E>("Could not decode private key");
  if (cursor != end) throw E("Could not decode private key: trailing data");
  EvpPkey key(EVP_PKCS82PKEY(info.get()));
  if (!key) fail<E>("Could not decode private key");
  return key;
}

}  // namespace orvex::openssl
