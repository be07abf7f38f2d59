#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "orvex/exception.h"
#include "orvex/key_pair.h"
#include "orvex/property_store.h"
#include "orvex/values.h"
#include "pki/certificate.h"
#include "pki/credentials.h"
#include "pki/key_store.h"
#include "pki/key_transparency.h"
#include "pki/ssl_client.h"

namespace orvex::cryptobox {

class PublicKeyLookupResponse;

// Client of the key distribution server: registers a new identity and looks
// up other UIDs' long-term elliptic-curve public keys and certificates. Each
// call is one blocking HTTPS exchange on the calling thread (SSLClient); the
// server must present a certificate that chains to the trust store's
// authority (or a system root) and names the URL's host. The HTTPS client
// (its TLS context and trust) is built at the first exchange and kept for
// the next ones; copies share it. Copies may be used on several threads at
// once.
class PublicKeyLookup {
 public:
  class Exception : public ::orvex::Exception {
   public:
    explicit Exception(const std::string& message) : ::orvex::Exception(message) {}
  };

  inline static const std::string GET_UID_INFO_PATH = "/pki/getUIDInfo";
  inline static const std::string REGISTER_USER_PATH = "/pki/registerUser";
  // Revocation: "uid", "apikey" and "revpass" (the password given at
  // registration); answered {"revoked": uid}, after which the UID (and its
  // name and key) can be registered again.
  inline static const std::string REVOKE_USER_PATH = "/pki/revokeUser";
  inline static const std::string REVOKED = "revoked";
  inline static const std::string UID = "uid";
  inline static const std::string API_KEY = "apikey";
  inline static const std::string REGISTER_USER_CSR = "csr";
  inline static const std::string EC_KEY = "eck";
  inline static const std::string EC_KEY_SIGN = "ecks";
  inline static const std::string REVOCATION_PASS = "revpass";
  inline static const std::string REGISTER_USER_CRT = "crt";
  inline static const std::string KD_CRT = "kdc";
  inline static const std::string ERROR_KEY = "error";
  // The reference key server's "error" text for a UID it does not know.
  inline static const std::string UNKNOWN_UID_ANSWER = "Unknown UID.";
  inline static const std::string CONTENT_TYPE = "application/json";

  // Time limit of one exchange (connect, handshake, write and read).
  static constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{30000};

  // Reads "public_key_lookup_url", "key_dist_credentials", "trust_store"
  // and "trust_store_password". Throws NoSuchElementException when one is
  // missing. Also reads the optional "key_transparency" settings (see
  // KeyTransparency): with "warn" or "enforce" every answer's log proof is
  // checked, and the newest checkpoint seen is kept in a file in
  // "kdi_key_stores_path" (in memory without it), named after `identity`
  // (the UID whose identity uses this client) so that two identities on one
  // machine keep their own. Throws PropertyStore::BadFormatException for a
  // transparency setting that is wrong.
  explicit PublicKeyLookup(const PropertyStore& configuration, const std::string& identity = "");
  PublicKeyLookup(const std::string& url, const std::string& apiKey, const KeyStore& trustStore,
                  std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);
  PublicKeyLookup(const PublicKeyLookup&) = default;
  PublicKeyLookup(PublicKeyLookup&&) noexcept = default;
  // Assignments wipe the API key they replace.
  PublicKeyLookup& operator=(const PublicKeyLookup& other);
  PublicKeyLookup& operator=(PublicKeyLookup&& other) noexcept;
  ~PublicKeyLookup();  // wipes the API key

  // Looks up `uid`. The response is checked before it is returned (see
  // PublicKeyLookupResponse::check); throws PublicKeyLookup::Exception when
  // the check fails, UnknownUserException when the server knows no such
  // user, and everything post() throws. With key transparency on, the
  // answer's log proof is checked too: a failure throws
  // KeyTransparencyException ("enforce") or is logged as a warning ("warn").
  PublicKeyLookupResponse fetch(const std::string& uid) const;

  // Registers `uid` with a newly generated elliptic-curve pair.
  Credentials registerUID(const std::string& uid, const std::string& revocationPassword) const;

  // Registers `uid` with `keyPair`: a new RSA signing key and its signing
  // request, the pair's public key signed with that key, and the revocation
  // password are sent; the server's answer is checked (as for fetch, and its
  // certificate must hold the new signing key) and the new identity returned,
  // its chain starting with its own certificate. Throws
  // PublicKeyLookup::Exception when the server refuses or its answer fails a
  // check, the errors of post(), of CertificateSigningRequest and SignUtil.
  Credentials registerUID(const std::string& uid, const std::string& revocationPassword,
                          const KeyPair& keyPair) const;

  // Revokes the registration of `uid`, proving it with the revocation
  // password given at registration. Throws PublicKeyLookup::Exception with
  // the server's text when it refuses ("Unknown UID.", "Invalid revocation
  // password.") or answers something else, and what the exchange throws.
  void revokeUID(const std::string& uid, const std::string& revocationPassword) const;

  // Sends `body` as JSON to `path` and reads the response fields, without
  // checking them. Throws PublicKeyLookup::Exception "Badly formatted URL to
  // KDI server. (<reason>)" for a URL without a usable port, with the
  // server's "error" text when it reports one, and "Could not find user CRT
  // in response." / "Could not find EC key in response." / "Could not find
  // EC key signature in response." / "Could not find key distribution
  // server key in response." for the first missing field;
  // KeyServerUnreachableException "The key server at URL cannot be reached:
  // <cause>" when the exchange failed (connect, TLS, time limit, a status
  // other than 200); orvex::Exception "Could not parse JSON: ..." when the
  // body is not JSON; CipherException for a certificate that does not
  // decode; the trust store's errors.
  PublicKeyLookupResponse post(const std::string& path, const Values& body) const;

  // Checks the answers' log proofs with `transparency` (shared by copies);
  // nullptr turns the checks off.
  void setKeyTransparency(std::shared_ptr<KeyTransparency> transparency) {
    transparency_ = std::move(transparency);
  }
  const std::shared_ptr<KeyTransparency>& keyTransparency() const { return transparency_; }

  // Sends `body` (the API key is added) to one of the key server's log
  // endpoints and returns its JSON answer; an "error" answer throws
  // PublicKeyLookup::Exception with its text, and the exchange's errors pass
  // through.
  Values logRequest(const std::string& path, Values body) const;

 private:
  // The transparency check of `response` for `uid` (see fetch).
  void checkTransparency(const std::string& uid, const PublicKeyLookupResponse& response) const;
  // The body of the server's answer to `body` sent to `path`; empty when
  // the exchange failed.
  std::string exchange(const std::string& path, const Values& body) const;
  // The client of the exchanges: made from the trust store at first use.
  struct Transport;
  std::shared_ptr<const SSLClient> client() const;
  SSLClientOptions clientOptions() const;

  std::string url_;
  std::string apiKey_;
  KeyStore trustStore_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<Transport> transport_;  // shared by copies
  std::shared_ptr<KeyTransparency> transparency_;  // shared by copies; null: off
};

// A lookup or registration answer whose certificate is not shown to be in the
// key server's transparency log, or a log that is not consistent with what
// this client saw before ("key_transparency" = "enforce"). A
// PublicKeyLookup::Exception, so it is handled like any refused answer.
class KeyTransparencyException : public PublicKeyLookup::Exception {
 public:
  explicit KeyTransparencyException(const std::string& message)
      : PublicKeyLookup::Exception(message) {}
};

// The key server's answer about one UID.
class PublicKeyLookupResponse {
 public:
  PublicKeyLookupResponse() = default;
  PublicKeyLookupResponse(std::string key, std::string keySignature, Certificate certificate,
                          Certificate serverCertificate);
  PublicKeyLookupResponse(std::string key, std::string keySignature, Certificate certificate,
                          Certificate serverCertificate, LogProof logProof);

  // Reads the fields of the server's answer (the JSON text of the HTTPS
  // body) without checking them; the exceptions of PublicKeyLookup::post
  // except its URL and transport errors. Pure: no I/O.
  static PublicKeyLookupResponse parse(const std::string& text);

  // The UID's elliptic-curve public key (SubjectPublicKeyInfo DER, from "eck").
  const std::string& getKey() const { return key_; }
  // The RSA-PSS signature over getKey() (from "ecks").
  const std::string& getKeySignature() const { return keySignature_; }
  // The UID's certificate ("crt").
  const Certificate& getCertificate() const { return certificate_; }
  // Two certificates: the server's ("kdc") first, then the UID's ("crt").
  const std::vector<Certificate>& getCertificateChain() const { return certificateChain_; }
  // The transparency log members ("log_index", "log_time", "log_leaf",
  // "log_inclusion", "log_checkpoint"), as read; not present when the answer
  // carries none.
  const LogProof& getLogProof() const { return logProof_; }

  // Throws PublicKeyLookup::Exception unless the UID's certificate chains
  // (through the server's certificate) to the trust store's authority, its
  // subject CN is `uid` without a leading "#", and the key signature verifies
  // over the key with the certificate's public key. The trust store's errors
  // pass through.
  void check(const std::string& uid, const KeyStore& trustStore) const;

  // check() as a yes/no answer; the trust store's errors still pass through.
  bool validate(std::string uid, const KeyStore& trustStore) const;

 private:
  std::string key_;
  std::string keySignature_;
  Certificate certificate_;
  std::vector<Certificate> certificateChain_;
  LogProof logProof_;
};

// The DER inside a PEM certificate ("-----BEGIN CERTIFICATE-----" ...
// "-----END CERTIFICATE-----"; white space in the Base64 is skipped). Throws
// CipherException "PEM header not found" / "PEM footer not found".
std::string fromPEMtoDER(const std::string& pem);

}  // namespace orvex::cryptobox
