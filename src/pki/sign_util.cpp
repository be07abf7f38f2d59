/*
 * Implements SignUtil's RSA-PSS signing and verification on OpenSSL's EVP interface. Keys passed
 * as DER strings are decoded through two function-local DecodedKeyCache instances, one for signing
 * keys and one for verification keys, each built at its first use. PrivateKey and PublicKey decode
 * once at construction and bypass the caches. Both paths end in sign or verify, which apply the
 * same PSS settings through setPss, so signatures made here verify here.
 */
#include "pki/sign_util.h"

#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include "pki/decoded_key_cache.h"
#include "pki/der_codec.h"

namespace orvex::cryptobox {
namespace {

// Twenty bytes, the length of a SHA-1 digest; setPss applies it both when signing and when
// verifying.
constexpr int SALT_LENGTH = 20;
// Signing keys are the identities' long-term keys: a few per process.
constexpr std::size_t SIGNING_KEYS_KEPT = 8;
// Verification keys are the peers' certificate keys.
constexpr std::size_t VERIFICATION_KEYS_KEPT = 256;

using Key = std::shared_ptr<EVP_PKEY>;

bool isRsa(EVP_PKEY* key) { return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA; }

Key decodePrivate(const std::string& der) {
  using Failed = SignUtil::SigningFailedException;
  openssl::EvpPkey key = openssl::fromPkcs8<Failed>(der);
  // The scheme is RSA-only, so a key of another algorithm is refused here rather than failing
  // later at signing.
  if (!isRsa(key.get())) throw Failed("Could not decode private key: not an RSA key");
  // Ownership moves to the shared_ptr, which frees the key once its last holder (a cache entry or
  // a PrivateKey copy) drops it.
  return Key(key.release(), EVP_PKEY_free);
}

Key decodePublic(const std::string& der) {
  using Failed = SignUtil::VerificationFailedException;
  // Empties the OpenSSL error queue first, so that fail reports only this decode's errors.
  openssl::clearErrors();
  openssl::EvpPkey key = openssl::fromSubjectPublicKeyInfo(der);
  if (!key) openssl::fail<Failed>("Could not decode public key");
  if (!isRsa(key.get())) throw Failed("Could not decode public key: not an RSA key");
  return Key(key.release(), EVP_PKEY_free);
}

DecodedKeyCache& signingKeys() {
  // A function-local static, so it is built once at first call, and C++11 makes that
  // initialisation thread-safe.
  static DecodedKeyCache cache(SIGNING_KEYS_KEPT);
  return cache;
}

DecodedKeyCache& verificationKeys() {
  static DecodedKeyCache cache(VERIFICATION_KEYS_KEPT);
  return cache;
}

// Sets the scheme on a signing or verifying context made by
// EVP_DigestSignInit/EVP_DigestVerifyInit.
bool setPss(EVP_PKEY_CTX* ctx) {
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()) > 0 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, SALT_LENGTH) > 0;
}

std::string sign(const std::string& message, EVP_PKEY* key) {
  using Failed = SignUtil::SigningFailedException;
  openssl::clearErrors();
  openssl::EvpMdCtx md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* ctx = nullptr;  // owned by `md`
  if (!md || EVP_DigestSignInit(md.get(), &ctx, EVP_sha1(), nullptr, key) != 1 || !setPss(ctx))
    openssl::fail<Failed>("Could not start signing");
  std::size_t length = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  // This first call has no output buffer and only asks for the maximum length; the second call
  // writes the signature, and resize trims it to the length actually written.
  if (EVP_DigestSign(md.get(), nullptr, &length, data, message.size()) != 1)
    openssl::fail<Failed>("Could not sign");
  std::string signature(length, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, data,
                     message.size()) != 1) {
    openssl::fail<Failed>("Could not sign");
  }
  signature.resize(length);
  return signature;
}

bool verify(const std::string& message, const std::string& signature, EVP_PKEY* key) {
  // OpenSSL would take a shorter signature as a number with leading zeros;
  // the scheme's signatures are exactly as long as the modulus.
  if (signature.size() != static_cast<std::size_t>(EVP_PKEY_get_size(key))) return false;
  openssl::clearErrors();
  openssl::EvpMdCtx md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* ctx = nullptr;  // owned by `md`
  if (!md || EVP_DigestVerifyInit(md.get(), &ctx, EVP_sha1(), nullptr, key) != 1 || !setPss(ctx))
    openssl::fail<SignUtil::VerificationFailedException>("Could not start verification");
  const int result = EVP_DigestVerify(
      md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
      reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // A rejected signature leaves entries in the error queue, which a later, unrelated failure would
  // otherwise report. A result of 0 (mismatch) or below (error) both yield false.
  openssl::clearErrors();
  return result == 1;
}

}  // namespace

SignUtil::PrivateKey::PrivateKey(const std::string& der) : key_(decodePrivate(der)) {}

SignUtil::PublicKey::PublicKey(const std::string& der) : key_(decodePublic(der)) {}

std::string SignUtil::signData(const std::string& message, const std::string& privateKey) {
  // The key is decoded only on a cache miss. The returned shared_ptr is a temporary that lives
  // until the end of this statement, so the key stays valid throughout sign even if the cache
  // evicts it meanwhile.
  return sign(message, signingKeys().get(privateKey, decodePrivate).get());
}

std::string SignUtil::signData(const std::string& message, const PrivateKey& privateKey) {
  return sign(message, privateKey.key_.get());
}

bool SignUtil::verifySignature(const std::string& message, const std::string& signature,
                               const std::string& publicKey) {
  return verify(message, signature, verificationKeys().get(publicKey, decodePublic).get());
}

bool SignUtil::verifySignature(const std::string& message, const std::string& signature,
                               const PublicKey& publicKey) {
  return verify(message, signature, publicKey.key_.get());
}

}  // namespace orvex::cryptobox
