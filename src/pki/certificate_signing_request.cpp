/*
 * Generates a fresh RSA key and a PEM PKCS#10 request for a UID, and keeps the request, UID,
 * public key and private key as strings. The constructor runs key generation, SubjectPublicKeyInfo
 * encoding, private-key encoding and then createCSR, in that order. One createCSR overload fills a
 * given X509_REQ. The other makes a new request, fills it the same way and renders it as PEM
 * through a memory BIO.
 */
#include "pki/certificate_signing_request.h"

#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <utility>

#include "core/secret.h"

namespace orvex::cryptobox {
namespace {

constexpr int KEY_BITS = 2048;
// What the request's version field holds. PKCS#10 itself knows only 0; the
// key server accepts the 1 this library has always sent.
constexpr long REQUEST_VERSION = 1;
constexpr char UID_TAG_PREFIX = '#';

}  // namespace

CertificateSigningRequest::CertificateSigningRequest(const std::string& uid)
    : uid_(!uid.empty() && uid.front() == UID_TAG_PREFIX ? uid.substr(1) : uid) {
  // Starts from an empty error queue, so a failure reports only errors from this construction.
  openssl::clearErrors();
  // The default public exponent is 65537.
  openssl::EvpPkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(KEY_BITS)));
  if (!key) openssl::fail<Exception>("Could not generate the signing key");

  publicKey_ = openssl::toSubjectPublicKeyInfo(key.get());
  if (publicKey_.empty())
    throw Exception("Could not decode certificate signing request public key.");

  // A key that cannot be converted leaves the field empty; the request is
  // still usable.
  EVP_PKEY_to_DER(key.get(), privateKey_);

  // The request's subject is the stripped uid_, not the argument as given.
  if (!createCSR(key.get(), uid_, encoded_)) {
    openssl::clearErrors();
    throw Exception("Couldn't create CSR.");
  }
}

CertificateSigningRequest& CertificateSigningRequest::operator=(
    const CertificateSigningRequest& other) {
  if (this == &other) return *this;
  encoded_ = other.encoded_;
  uid_ = other.uid_;
  publicKey_ = other.publicKey_;
  util::assignSecret(privateKey_, other.privateKey_);
  return *this;
}

CertificateSigningRequest& CertificateSigningRequest::operator=(
    CertificateSigningRequest&& other) noexcept {
  if (this == &other) return *this;
  encoded_ = std::move(other.encoded_);
  uid_ = std::move(other.uid_);
  publicKey_ = std::move(other.publicKey_);
  util::assignSecret(privateKey_, std::move(other.privateKey_));
  return *this;
}

CertificateSigningRequest::~CertificateSigningRequest() { util::wipe(privateKey_); }

}  // namespace orvex::cryptobox

bool createCSR(X509_REQ* request, EVP_PKEY* key, const std::string& uid) {
  // Steps run in order: version, subject, public key, then signature. Signing comes last so that
  // the signature covers every field set before it.
  if (request == nullptr || key == nullptr) return false;
  if (X509_REQ_set_version(request, orvex::cryptobox::REQUEST_VERSION) != 1) return false;
  X509_NAME* subject = X509_REQ_get_subject_name(request);
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(uid.c_str()),
                                 static_cast<int>(uid.size()), -1, 0) != 1) {
    return false;
  }
  if (X509_REQ_set_pubkey(request, key) != 1) return false;
  // X509_REQ_sign returns the signature's size, so any positive value means success.
  return X509_REQ_sign(request, key, EVP_sha1()) > 0;
}

bool createCSR(EVP_PKEY* key, const std::string& uid, std::string& out) {
  // The owning pointers free the request and the BIO on every return path.
  orvex::openssl::X509ReqPtr request(X509_REQ_new());
  if (!request || !createCSR(request.get(), key, uid)) return false;
  orvex::openssl::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509_REQ(bio.get(), request.get()) != 1) return false;
  out = orvex::openssl::bioContent(bio.get());
  // The stored text is one character longer than the PEM it holds.
  out.push_back('\0');
  return true;
}
