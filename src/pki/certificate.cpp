/*
 * Turns DER bytes into a Certificate value (the bytes, the RSA public key and the alias) and
 * verifies chains with one certificate as the only trust anchor. Each operation decodes the DER
 * again into a short-lived OpenSSL object held by an owning pointer, so no OpenSSL object outlives
 * a call. Queued OpenSSL errors are cleared before results are returned. commonNames and
 * hasSoleCommonName read a subject's common names for the identity rule.
 */
#include "pki/certificate.h"

#include <optional>
#include <string>
#include <vector>

#include "orvex/exception.h"
#include "orvex/log.h"
#include "pki/openssl_util.h"

namespace orvex::cryptobox {
namespace {

// Exception texts the header documents as part of each method's contract.
constexpr const char* DECODE_FAILED = "Could not decode certificate.";
constexpr const char* PUBLIC_KEY_FAILED = "Could not decode certificate public key.";
constexpr const char* NO_CHAIN = "No certificate chain provided.";
constexpr const char* ROOT_FAILED = "Couldn't load root certificate.";
constexpr const char* LEAF_FAILED = "Couldn't load leaf certificate.";

// Logs why OpenSSL rejects a certificate of the chain; never changes its
// decision.
int verify_cb(int ok, X509_STORE_CTX* ctx) {
  // ok is 0 only when OpenSSL has found a failure at the certificate in question. Returning it
  // unchanged means logging never turns a rejection into an acceptance, or the reverse.
  if (ok == 0) {
    const int error = X509_STORE_CTX_get_error(ctx);
    Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_LOCAL,
             "Could not verify certificate chain! (depth " +
                 std::to_string(X509_STORE_CTX_get_error_depth(ctx)) + ", certError " +
                 std::to_string(error) + ": \"" + X509_verify_cert_error_string(error) + "\")");
  }
  return ok;
}

}  // namespace

Certificate::Certificate(const std::string& der) { decode(der); }

void Certificate::decode(const std::string& der) {
  openssl::X509Ptr certificate = DER_to_X509(der);
  if (!certificate) throw CipherException(DECODE_FAILED);

  // Stays empty when OpenSSL holds no alias or an empty one.
  std::string alias;
  int alias_length = 0;
  if (const unsigned char* name = X509_alias_get0(certificate.get(), &alias_length);
      name != nullptr && alias_length > 0) {
    alias.assign(reinterpret_cast<const char*>(name), static_cast<std::size_t>(alias_length));
  }

  std::string publicKey;
  EVP_PKEY* key = X509_get0_pubkey(certificate.get());
  // A non-RSA key, or no key, leaves publicKey empty without error. Only an RSA key that fails to
  // encode throws.
  if (key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
    publicKey = openssl::toSubjectPublicKeyInfo(key);
    if (publicKey.empty()) throw CipherException(PUBLIC_KEY_FAILED);
  }
  // Drops errors queued by the alias and key lookups, so a later OpenSSL call on this thread does
  // not see them.
  openssl::clearErrors();

  // Members are assigned only after every step that can throw, so a failed decode leaves the
  // certificate as it was.
  encoded_ = der;
  publicKey_ = std::move(publicKey);
  alias_ = std::move(alias);
}

bool Certificate::verifyChain(const std::vector<Certificate>& chain) const {
  openssl::clearErrors();
  openssl::X509StorePtr store(X509_STORE_new());
  openssl::X509StoreCtxPtr context(X509_STORE_CTX_new());
  if (!store || !context) openssl::fail<CipherException>("Could not create certificate store");
  if (chain.empty()) throw IllegalArgumentException(NO_CHAIN);
  X509_STORE_set_verify_cb(store.get(), verify_cb);

  // This certificate is the store's only trusted entry. No default paths are loaded, so nothing
  // else can anchor the chain.
  openssl::X509Ptr anchor = DER_to_X509(encoded_);
  if (!anchor || X509_STORE_add_cert(store.get(), anchor.get()) != 1)
    throw CipherException(ROOT_FAILED);

  // Decoded now but checked only after the stack is built; a null leaf ends in LEAF_FAILED.
  openssl::X509Ptr leaf = DER_to_X509(chain.front().getEncoded());

  openssl::X509Stack untrusted(sk_X509_new_null());
  if (!untrusted) openssl::fail<CipherException>("Could not create certificate stack");
  // Counts down from the last element to 1, skipping the leaf at 0. For three certificates it
  // pushes chain[2], then chain[1]. With one certificate the loop does not run and the untrusted
  // stack stays empty.
  for (std::size_t index = chain.size() - 1; index >= 1; --index) {
    openssl::X509Ptr certificate = DER_to_X509(chain[index].getEncoded());
    if (!certificate) {
      throw CipherException("Couldn't load certificate chain (depth=" + std::to_string(index) +
                            ").");
    }
    if (sk_X509_push(untrusted.get(), certificate.get()) <= 0)
      openssl::fail<CipherException>("Could not build certificate stack");
    // Released only after a successful push, so exactly one owner frees the certificate.
    certificate.release();  // owned by the stack now
  }
  if (!leaf) throw CipherException(LEAF_FAILED);

  if (X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), untrusted.get()) != 1)
    openssl::fail<CipherException>("Could not start chain verification");
  const int verified = X509_verify_cert(context.get());
  const int error = X509_STORE_CTX_get_error(context.get());
  openssl::clearErrors();
  // Both must agree: X509_verify_cert returns 1 on success, and the context error must still be
  // X509_V_OK.
  return verified >= 1 && error == X509_V_OK;
}

std::optional<std::vector<std::string>> commonNames(const X509_NAME* subject) {
  std::vector<std::string> names;
  // Starting at -1 finds the first commonName entry; each later call finds the next one after
  // `at`.
  for (int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); at >= 0;
       at = X509_NAME_get_index_by_NID(subject, NID_commonName, at)) {
    unsigned char* utf8 = nullptr;
    const int length =
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
    // One unreadable name discards the whole result, not just that entry.
    if (length < 0) {
      openssl::clearErrors();
      return std::nullopt;
    }
    names.emplace_back(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    // The buffer OpenSSL allocated is freed once its bytes have been copied.
    OPENSSL_free(utf8);
  }
  return names;
}

bool hasSoleCommonName(const Certificate& certificate, const std::string& name) {
  // Certificate keeps only DER, so the subject has to be decoded again here.
  const openssl::X509Ptr x509 = DER_to_X509(certificate.getEncoded());
  if (!x509) {
    openssl::clearErrors();
    return false;
  }
  const std::optional<std::vector<std::string>> names =
      commonNames(X509_get_subject_name(x509.get()));
  // True only when the subject has exactly one common name, equal to `name` byte for byte.
  return names && names->size() == 1 && names->front() == name;
}

}  // namespace orvex::cryptobox
