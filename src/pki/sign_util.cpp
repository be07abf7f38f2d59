#include "pki/sign_util.h"

#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include "pki/der_codec.h"

namespace orvex::cryptobox {
namespace {

constexpr int SALT_LENGTH = 20;

bool isRsa(EVP_PKEY* key) { return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA; }

std::shared_ptr<EVP_PKEY> share(openssl::EvpPkey key) {
  return std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free);
}

// Sets the scheme on a signing or verifying context made by
// EVP_DigestSignInit/EVP_DigestVerifyInit.
bool setPss(EVP_PKEY_CTX* ctx) {
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()) > 0 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, SALT_LENGTH) > 0;
}

}  // namespace

SignUtil::PrivateKey::PrivateKey(const std::string& der) {
  openssl::clearErrors();
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* const end = cursor + der.size();
  openssl::Pkcs8InfoPtr info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size())));
  if (!info) openssl::fail<SigningFailedException>("Could not decode private key");
  if (cursor != end) throw SigningFailedException("Could not decode private key: trailing data");
  openssl::EvpPkey key(EVP_PKCS82PKEY(info.get()));
  if (!key) openssl::fail<SigningFailedException>("Could not decode private key");
  if (!isRsa(key.get())) throw SigningFailedException("Could not decode private key: not an RSA key");
  key_ = share(std::move(key));
}

SignUtil::PublicKey::PublicKey(const std::string& der) {
  openssl::clearErrors();
  openssl::EvpPkey key = openssl::fromSubjectPublicKeyInfo(der);
  if (!key) openssl::fail<VerificationFailedException>("Could not decode public key");
  if (!isRsa(key.get())) {
    throw VerificationFailedException("Could not decode public key: not an RSA key");
  }
  key_ = share(std::move(key));
}

std::string SignUtil::signData(const std::string& message, const std::string& privateKey) {
  return signData(message, PrivateKey(privateKey));
}

std::string SignUtil::signData(const std::string& message, const PrivateKey& privateKey) {
  openssl::clearErrors();
  openssl::EvpMdCtx md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* ctx = nullptr;  // owned by `md`
  if (!md || EVP_DigestSignInit(md.get(), &ctx, EVP_sha1(), nullptr, privateKey.key_.get()) != 1 ||
      !setPss(ctx)) {
    openssl::fail<SigningFailedException>("Could not start signing");
  }
  std::size_t length = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  if (EVP_DigestSign(md.get(), nullptr, &length, data, message.size()) != 1)
    openssl::fail<SigningFailedException>("Could not sign");
  std::string signature(length, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, data,
                     message.size()) != 1) {
    openssl::fail<SigningFailedException>("Could not sign");
  }
  signature.resize(length);
  return signature;
}

bool SignUtil::verifySignature(const std::string& message, const std::string& signature,
                               const std::string& publicKey) {
  return verifySignature(message, signature, PublicKey(publicKey));
}

bool SignUtil::verifySignature(const std::string& message, const std::string& signature,
                               const PublicKey& publicKey) {
  // OpenSSL would take a shorter signature as a number with leading zeros;
  // the scheme's signatures are exactly as long as the modulus.
  if (signature.size() != static_cast<std::size_t>(EVP_PKEY_get_size(publicKey.key_.get())))
    return false;
  openssl::clearErrors();
  openssl::EvpMdCtx md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* ctx = nullptr;  // owned by `md`
  if (!md ||
      EVP_DigestVerifyInit(md.get(), &ctx, EVP_sha1(), nullptr, publicKey.key_.get()) != 1 ||
      !setPss(ctx)) {
    openssl::fail<VerificationFailedException>("Could not start verification");
  }
  const int result = EVP_DigestVerify(
      md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
      reinterpret_cast<const unsigned char*>(message.data()), message.size());
  openssl::clearErrors();
  return result == 1;
}

}  // namespace orvex::cryptobox
