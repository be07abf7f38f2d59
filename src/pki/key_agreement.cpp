#include "pki/key_agreement.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>

#include <cstring>

#include "pki/der_codec.h"

namespace orvex::cryptobox {
namespace {

constexpr const char* CURVE_NAME = "prime256v1";
constexpr const char* KEYGEN_CURVE = "P-256";
constexpr std::size_t SECRET_LENGTH = 32;
constexpr const char* AGREEMENT_FAILED = "Key agreement failed.";

using Failed = KeyAgreement::KeyAgreementFailedException;

bool isOnOurCurve(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char name[64] = {};
  std::size_t length = 0;
  if (EVP_PKEY_get_group_name(key, name, sizeof name, &length) != 1) return false;
  return std::strcmp(name, CURVE_NAME) == 0;
}

// True when the error queue says the bytes decoded as far as the point and the
// point itself was rejected (not on the curve, at infinity, badly encoded).
bool pointRejected() {
  unsigned long code;
  while ((code = ERR_peek_error()) != 0) {
    if (ERR_GET_LIB(code) == ERR_LIB_EC) {
      switch (ERR_GET_REASON(code)) {
        case EC_R_POINT_IS_NOT_ON_CURVE:
        case EC_R_POINT_AT_INFINITY:
        case EC_R_INVALID_ENCODING:
        case EC_R_INVALID_COMPRESSED_POINT:
        case EC_R_INVALID_COMPRESSION_BIT:
        case EC_R_COORDINATES_OUT_OF_RANGE:
          openssl::clearErrors();
          return true;
        default:
          break;
      }
    }
    ERR_get_error();
  }
  return false;
}

std::shared_ptr<EVP_PKEY> decodePublic(const std::string& der) {
  openssl::clearErrors();
  openssl::EvpPkey key = openssl::fromSubjectPublicKeyInfo(der);
  if (!key) {
    if (pointRejected()) throw Failed(AGREEMENT_FAILED);
    openssl::fail<Failed>("Could not decode public key");
  }
  if (!isOnOurCurve(key.get())) {
    openssl::clearErrors();
    throw Failed("Could not decode public key: not a secp256r1 key");
  }
  // The curve's cofactor is 1, so a point on the curve that is not the point
  // at infinity has the full group order: the quick check is the complete
  // check here, and it spares the scalar multiplication of the full one.
  openssl::EvpPkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check_quick(check.get()) != 1) {
    openssl::clearErrors();
    throw Failed(AGREEMENT_FAILED);
  }
  return std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free);
}

std::shared_ptr<EVP_PKEY> decodePrivate(const std::string& der) {
  openssl::clearErrors();
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* const end = cursor + der.size();
  openssl::Pkcs8InfoPtr info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size())));
  if (!info) openssl::fail<Failed>("Could not decode private key");
  if (cursor != end) throw Failed("Could not decode private key: trailing data");
  openssl::EvpPkey key(EVP_PKCS82PKEY(info.get()));
  if (!key) openssl::fail<Failed>("Could not decode private key");
  if (!isOnOurCurve(key.get())) {
    openssl::clearErrors();
    throw Failed("Could not decode private key: not a secp256r1 key");
  }
  return std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free);
}

std::string derive(EVP_PKEY* publicKey, EVP_PKEY* privateKey) {
  openssl::clearErrors();
  openssl::EvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, privateKey, nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1)
    openssl::fail<Failed>("Could not start key agreement");
  // The peer key was validated when it was decoded.
  if (EVP_PKEY_derive_set_peer_ex(ctx.get(), publicKey, 0) != 1) {
    openssl::clearErrors();
    throw Failed(AGREEMENT_FAILED);
  }
  std::string secret(SECRET_LENGTH, '\0');
  std::size_t length = secret.size();
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(secret.data()), &length) != 1 ||
      length != SECRET_LENGTH) {
    OPENSSL_cleanse(secret.data(), secret.size());
    openssl::clearErrors();
    throw Failed(AGREEMENT_FAILED);
  }
  return secret;
}

}  // namespace

KeyAgreement::PublicKey::PublicKey(const std::string& der) : key_(decodePublic(der)) {}

KeyAgreement::PrivateKey::PrivateKey(const std::string& der) : key_(decodePrivate(der)) {}

KeyPair KeyAgreement::generateKeyPair() {
  openssl::clearErrors();
  openssl::EvpPkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", KEYGEN_CURVE));
  if (!key) openssl::fail<KeyAgreementFailedException>("Could not generate key pair");
  std::string publicKey = openssl::toSubjectPublicKeyInfo(key.get());
  std::string privateKey;
  if (publicKey.empty() || !EVP_PKEY_to_DER(key.get(), privateKey))
    openssl::fail<KeyAgreementFailedException>("Could not encode key pair");
  return KeyPair(std::move(publicKey), std::move(privateKey));
}

std::string KeyAgreement::doKeyAgreement(const std::string& publicKey,
                                         const std::string& privateKey) {
  const PublicKey peer(publicKey);
  const PrivateKey own(privateKey);
  return doKeyAgreement(peer, own);
}

std::string KeyAgreement::doKeyAgreement(const PublicKey& publicKey,
                                         const PrivateKey& privateKey) {
  return derive(publicKey.key_.get(), privateKey.key_.get());
}

}  // namespace orvex::cryptobox
