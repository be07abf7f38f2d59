#include "pki/key_agreement.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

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

// The SubjectPublicKeyInfo of a secp256r1 key with an uncompressed point, up
// to the point: SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT
// STRING (65 bytes, no unused bits) }. Every key this library makes, and
// what peers send, has this form.
constexpr unsigned char SPKI_PREFIX[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                         0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                         0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
constexpr std::size_t POINT_LENGTH = 65;  // 0x04 || X || Y
constexpr unsigned char UNCOMPRESSED = 0x04;

bool hasCanonicalForm(const std::string& der) {
  return der.size() == sizeof SPKI_PREFIX + POINT_LENGTH &&
         std::memcmp(der.data(), SPKI_PREFIX, sizeof SPKI_PREFIX) == 0 &&
         static_cast<unsigned char>(der[sizeof SPKI_PREFIX]) == UNCOMPRESSED;
}

// The key of a canonical SubjectPublicKeyInfo, imported straight from its
// point: OpenSSL's generic decoders (tried one by one for every key) cost
// several times the agreement itself. The import refuses a point that is
// not on the curve.
openssl::EvpPkey importPoint(const std::string& der) {
  openssl::EvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) {
    openssl::fail<Failed>("Could not decode public key");
  }
  char group[] = "prime256v1";
  unsigned char point[POINT_LENGTH];
  std::memcpy(point, der.data() + sizeof SPKI_PREFIX, POINT_LENGTH);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, POINT_LENGTH),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    openssl::clearErrors();
    throw Failed(AGREEMENT_FAILED);
  }
  return openssl::EvpPkey(key);
}

// A SubjectPublicKeyInfo in any other form: OpenSSL's general decoding.
openssl::EvpPkey decodeGeneral(const std::string& der) {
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
  return openssl::EvpPkey(X509_PUBKEY_get(info.get()));
}

std::shared_ptr<EVP_PKEY> decodePublic(const std::string& der) {
  openssl::clearErrors();
  openssl::EvpPkey key = hasCanonicalForm(der) ? importPoint(der) : decodeGeneral(der);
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

using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, openssl::Deleter<PKCS8_PRIV_KEY_INFO_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, openssl::Deleter<BN_clear_free>>;
using ParamBuildPtr = std::unique_ptr<OSSL_PARAM_BLD, openssl::Deleter<OSSL_PARAM_BLD_free>>;
// The scalar sits in a secure BIGNUM, so the built parameters keep it in a
// block of their own that OSSL_PARAM_free wipes.
using ParamsPtr = std::unique_ptr<OSSL_PARAM, openssl::Deleter<OSSL_PARAM_free>>;

// Reads one DER header at `cursor` (within `left` bytes): true when it is
// a primitive or constructed universal `tag` whose contents fit; moves
// `cursor` to the contents and sets `length`.
bool readHeader(const unsigned char*& cursor, long left, int tag, bool constructed, long& length) {
  int found = 0, objectClass = 0;
  const int flags = ASN1_get_object(&cursor, &length, &found, &objectClass, left);
  return (flags & 0x80) == 0 && found == tag && objectClass == V_ASN1_UNIVERSAL &&
         ((flags & V_ASN1_CONSTRUCTED) != 0) == constructed;
}

// The private key of a PKCS#8 secp256r1 key whose algorithm names the curve
// and whose ECPrivateKey carries no parameters of its own, imported straight
// from its scalar; no value for any other form. OpenSSL's generic decoders
// cost several times the agreement the key is decoded for.
openssl::EvpPkey importScalar(const std::string& der) {
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
  Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size())));
  if (!info || cursor != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return nullptr;
  }
  const ASN1_OBJECT* algorithm = nullptr;
  const unsigned char* body = nullptr;
  int bodyLength = 0;
  const X509_ALGOR* identifier = nullptr;
  if (PKCS8_pkey_get0(&algorithm, &body, &bodyLength, &identifier, info.get()) != 1 ||
      OBJ_obj2nid(algorithm) != NID_X9_62_id_ecPublicKey) {
    return nullptr;
  }
  int type = 0;
  const void* parameter = nullptr;
  X509_ALGOR_get0(nullptr, &type, &parameter, identifier);
  if (type != V_ASN1_OBJECT ||
      OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(parameter)) != NID_X9_62_prime256v1) {
    return nullptr;
  }
  // ECPrivateKey ::= SEQUENCE { version INTEGER (1), privateKey OCTET STRING,
  //                             [0] parameters OPTIONAL, [1] publicKey OPTIONAL }
  const unsigned char* at = body;
  const unsigned char* const end = body + bodyLength;
  long length = 0;
  if (!readHeader(at, end - at, V_ASN1_SEQUENCE, true, length) || at + length != end ||
      !readHeader(at, end - at, V_ASN1_INTEGER, false, length) || length != 1 || *at != 1) {
    return nullptr;
  }
  ++at;
  if (!readHeader(at, end - at, V_ASN1_OCTET_STRING, false, length) || length < 1 || length > 32) {
    return nullptr;
  }
  const unsigned char* scalar = at;
  const long scalarLength = length;
  at += length;
  // Parameters of its own ([0]) take the general path, which checks them.
  if (at != end && *at == 0xa0) return nullptr;

  BignumPtr value(BN_secure_new());
  ParamBuildPtr build(OSSL_PARAM_BLD_new());
  if (!value || !build ||
      BN_bin2bn(scalar, static_cast<int>(scalarLength), value.get()) == nullptr ||
      BN_is_zero(value.get()) ||
      OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, CURVE_NAME, 0) !=
          1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, value.get()) != 1) {
    return nullptr;
  }
  ParamsPtr params(OSSL_PARAM_BLD_to_param(build.get()));
  openssl::EvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return nullptr;
  }
  return openssl::EvpPkey(key);
}

std::shared_ptr<EVP_PKEY> decodePrivate(const std::string& der) {
  openssl::clearErrors();
  openssl::EvpPkey key = importScalar(der);
  openssl::clearErrors();
  if (!key) key = openssl::fromPkcs8<Failed>(der);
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

namespace {

// PKCS#8 PrivateKeyInfo of a secp256r1 key as OpenSSL's encoder writes it,
// up to the scalar: SEQUENCE { version 0, SEQUENCE { id-ecPublicKey,
// prime256v1 }, OCTET STRING { ECPrivateKey SEQUENCE { version 1, OCTET
// STRING (32 bytes) ...
constexpr unsigned char PKCS8_PREFIX[] = {0x30, 0x81, 0x87, 0x02, 0x01, 0x00, 0x30, 0x13, 0x06,
                                          0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06,
                                          0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07,
                                          0x04, 0x6d, 0x30, 0x6b, 0x02, 0x01, 0x01, 0x04, 0x20};
// ... then [1] BIT STRING (65 bytes, no unused bits): the public point.
constexpr unsigned char PKCS8_POINT_PREFIX[] = {0xa1, 0x44, 0x03, 0x42, 0x00};
constexpr std::size_t SCALAR_LENGTH = 32;

// Writes the key's PKCS#8 form from its scalar and `point`, without the
// encoder search; false when the scalar cannot be read.
bool writePkcs8(EVP_PKEY* key, const unsigned char* point, std::string& out) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) return false;
  const BignumPtr scalar(raw);
  unsigned char bytes[SCALAR_LENGTH];
  if (BN_bn2binpad(scalar.get(), bytes, sizeof bytes) != static_cast<int>(sizeof bytes)) {
    return false;
  }
  // One allocation of the final size: no shorter copy of the key is left.
  out.reserve(sizeof PKCS8_PREFIX + SCALAR_LENGTH + sizeof PKCS8_POINT_PREFIX + POINT_LENGTH);
  out.assign(reinterpret_cast<const char*>(PKCS8_PREFIX), sizeof PKCS8_PREFIX);
  out.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
  OPENSSL_cleanse(bytes, sizeof bytes);
  out.append(reinterpret_cast<const char*>(PKCS8_POINT_PREFIX), sizeof PKCS8_POINT_PREFIX);
  out.append(reinterpret_cast<const char*>(point), POINT_LENGTH);
  return true;
}

}  // namespace

KeyPair KeyAgreement::generateKeyPair() {
  std::optional<PrivateKey> unused;
  return generateKeyPair(unused);
}

KeyPair KeyAgreement::generateKeyPair(std::optional<PrivateKey>& decoded) {
  openssl::clearErrors();
  openssl::EvpPkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", KEYGEN_CURVE));
  if (!key) openssl::fail<KeyAgreementFailedException>("Could not generate key pair");
  // The point, written behind the fixed prefix, is the SubjectPublicKeyInfo
  // OpenSSL's encoder would give, without its encoder search.
  unsigned char point[POINT_LENGTH];
  std::size_t pointLength = 0;
  std::string publicKey;
  const bool havePoint =
      EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                      sizeof point, &pointLength) == 1 &&
      pointLength == POINT_LENGTH && point[0] == UNCOMPRESSED;
  if (havePoint) {
    publicKey.assign(reinterpret_cast<const char*>(SPKI_PREFIX), sizeof SPKI_PREFIX);
    publicKey.append(reinterpret_cast<const char*>(point), POINT_LENGTH);
  } else {
    openssl::clearErrors();
    publicKey = openssl::toSubjectPublicKeyInfo(key.get());
  }
  std::string privateKey;
  if (!havePoint || !writePkcs8(key.get(), point, privateKey)) {
    openssl::clearErrors();
    privateKey.clear();
    if (publicKey.empty() || !EVP_PKEY_to_DER(key.get(), privateKey))
      openssl::fail<KeyAgreementFailedException>("Could not encode key pair");
  }
  KeyPair pair(std::move(publicKey), std::move(privateKey));
  decoded.emplace(PrivateKey(std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free)));
  return pair;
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
