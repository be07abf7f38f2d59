#include "pki/key_agreement.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/objects.h>

#include <cstring>

#include "pki/decoded_key_cache.h"
#include "pki/der_codec.h"

namespace orvex::cryptobox {
namespace {

constexpr const char* CURVE_NAME = "prime256v1";
constexpr const char* KEYGEN_CURVE = "P-256";
constexpr std::size_t SECRET_LENGTH = 32;
constexpr const char* AGREEMENT_FAILED = "Key agreement failed.";
// Own private keys: the identities' long-term keys and the few ephemeral keys
// of handshakes under way.
constexpr std::size_t PRIVATE_KEYS_KEPT = 8;
// Peers' public keys, long-term and ephemeral.
constexpr std::size_t PUBLIC_KEYS_KEPT = 256;

using Failed = KeyAgreement::KeyAgreementFailedException;

bool isOnOurCurve(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char name[64] = {};
  std::size_t length = 0;
  if (EVP_PKEY_get_group_name(key, name, sizeof name, &length) != 1) return false;
  return std::strcmp(name, CURVE_NAME) == 0;
}

using X509PubkeyPtr = std::unique_ptr<X509_PUBKEY, openssl::Deleter<X509_PUBKEY_free>>;

// True when the SubjectPublicKeyInfo names secp256r1 by its object
// identifier. Keys that spell out curve parameters are refused even when
// they describe this curve: the format names the curve, and explicit
// parameters are how a peer would slip in a modified group.
bool namesOurCurve(X509_PUBKEY* info) {
  ASN1_OBJECT* algorithm = nullptr;
  X509_ALGOR* identifier = nullptr;
  if (X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, &identifier, info) != 1) return false;
  if (OBJ_obj2nid(algorithm) != NID_X9_62_id_ecPublicKey) return false;
  int type = 0;
  const void* parameter = nullptr;
  X509_ALGOR_get0(nullptr, &type, &parameter, identifier);
  return type == V_ASN1_OBJECT &&
         OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(parameter)) == NID_X9_62_prime256v1;
}

std::shared_ptr<EVP_PKEY> decodePublic(const std::string& der) {
  openssl::clearErrors();
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* const end = cursor + der.size();
  X509PubkeyPtr info(d2i_X509_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
  if (!info) openssl::fail<Failed>("Could not decode public key");
  if (cursor != end) throw Failed("Could not decode public key: trailing data");
  if (!namesOurCurve(info.get())) {
    openssl::clearErrors();
    throw Failed("Could not decode public key: not a secp256r1 key");
  }
  // The structure and the curve are right, so a key that does not come out
  // of it has a point that is not on the curve (or not a point at all).
  openssl::EvpPkey key(X509_PUBKEY_get(info.get()));
  openssl::clearErrors();
  if (!key || !isOnOurCurve(key.get())) throw Failed(AGREEMENT_FAILED);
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
  openssl::EvpPkey key = openssl::fromPkcs8<Failed>(der);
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

DecodedKeyCache& privateKeys() {
  static DecodedKeyCache cache(PRIVATE_KEYS_KEPT);
  return cache;
}

DecodedKeyCache& publicKeys() {
  static DecodedKeyCache cache(PUBLIC_KEYS_KEPT);
  return cache;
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
  // The peer's key is decoded (and checked) first.
  const auto peer = publicKeys().get(publicKey, decodePublic);
  const auto own = privateKeys().get(privateKey, decodePrivate);
  return derive(peer.get(), own.get());
}

std::string KeyAgreement::doKeyAgreement(const PublicKey& publicKey, const PrivateKey& privateKey) {
  return derive(publicKey.key_.get(), privateKey.key_.get());
}

}  // namespace orvex::cryptobox
