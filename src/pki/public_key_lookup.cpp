/*
 * Talks to a key server over HTTPS with JSON bodies to register, look up and revoke UIDs, and
 * checks every answer before it is used. Each request goes through exchange, which splits the
 * configured URL into host and port and sends the body over a TLS client. That client is built on
 * first use and then shared, under a mutex, by every copy of the lookup. Answers become
 * PublicKeyLookupResponse objects: the certificate is validated against the trust store, the
 * common name must match the UID and the key signature must verify. After that, unless
 * transparency is absent or off, the answer's log proof is checked, asking the server for
 * consistency proofs when needed. fromPEMtoDER turns an answer's PEM certificates into DER.
 */
#include "pki/public_key_lookup.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <mutex>
#include <stdexcept>
#include <utility>

#include "core/log_text.h"
#include "core/secret.h"
#include "orvex/log.h"
#include "orvex/text.h"
#include "orvex/thread_annotations.h"
#include "pki/certificate_signing_request.h"
#include "pki/certificate_validation.h"
#include "pki/cipher_exception.h"
#include "pki/der_codec.h"
#include "pki/identity_settings.h"
#include "pki/key_agreement.h"
#include "pki/sign_util.h"
#include "pki/ssl_client.h"

namespace orvex::cryptobox {
namespace {

namespace settings = identity_settings;

constexpr const char* PEM_HEADER = "-----BEGIN CERTIFICATE-----";
constexpr const char* PEM_FOOTER = "-----END CERTIFICATE-----";
constexpr const char* SCHEME_SEPARATOR = "://";
constexpr const char* BAD_URL = "Badly formatted URL to KDI server. (";
constexpr const char* NO_CRT = "Could not find user CRT in response.";
constexpr const char* NO_ECK = "Could not find EC key in response.";
constexpr const char* NO_ECKS = "Could not find EC key signature in response.";
constexpr const char* NO_KDC = "Could not find key distribution server key in response.";
constexpr const char* UNTRUSTED_CERTIFICATE = "Certificate in response could not be validated.";
constexpr const char* BAD_KEY_SIGNATURE = "EC key signature in response could not be verified.";
constexpr const char* OTHER_SIGNING_KEY =
    "Certificate in response does not hold the registered signing key.";
// A UID that starts with this character is compared with the certificate's common name without it.
constexpr char TAG_PREFIX = '#';
// Appended to the identity name to form the checkpoint file name.
constexpr const char* CHECKPOINT_SUFFIX = ".checkpoint";
// These JSON members of an answer carry its transparency log proof, and readLogProof reads them.
constexpr const char* LOG_INDEX = "log_index";
constexpr const char* LOG_TIME = "log_time";
constexpr const char* LOG_LEAF = "log_leaf";
constexpr const char* LOG_INCLUSION = "log_inclusion";
constexpr const char* LOG_CHECKPOINT = "log_checkpoint";
// Path of the request for a consistency proof between two tree sizes.
constexpr const char* CONSISTENCY_PATH = "/pki/log/consistency";

std::string setting(const PropertyStore& configuration, const std::string& key) {
  const std::string value = configuration[key];
  return value;
}

// port stays 0 only for a URL without any colon.
struct Endpoint {
  std::string host;
  int port = 0;
};

// host: after "://" (or from the start) up to the last ":"; port: the number
// after the last ":" (anything after the number, such as a path, is ignored).
Endpoint splitUrl(const std::string& url) {
  const auto colon = url.rfind(':');
  if (colon == std::string::npos) return {};
  const auto scheme = url.find(SCHEME_SEPARATOR);
  const std::size_t start =
      scheme == std::string::npos ? 0 : scheme + std::string(SCHEME_SEPARATOR).size();
  Endpoint endpoint;
  try {
    endpoint.port = std::stoi(url.substr(colon + 1));
  } catch (const std::exception& e) {
    throw PublicKeyLookup::Exception(BAD_URL + std::string(e.what()) + ")");
  }
  if (colon < start) throw PublicKeyLookup::Exception(BAD_URL + std::string("no port") + ")");
  // stoi accepts 0 and negative numbers, while numbers beyond int already threw out_of_range
  // above; only 1 to 65535 pass.
  if (endpoint.port <= 0 || endpoint.port > 65535) {
    throw PublicKeyLookup::Exception(BAD_URL + std::string("port out of range") + ")");
  }
  endpoint.host = url.substr(start, colon - start);
  return endpoint;
}

std::string requiredString(const Values& record, const std::string& key, const char* missing) {
  // When getString reports no value, the answer lacks a required member, and missing becomes the
  // exception text.
  std::string value;
  if (!record.getString(key, value, "")) throw PublicKeyLookup::Exception(missing);
  return value;
}

// Where the newest checkpoint seen is kept: beside the identity's key store,
// one file per identity (and one shared by the clients that name none).
std::string checkpointPath(const PropertyStore& configuration, const std::string& identity) {
  // Returns empty when no key store directory is set or it is set to nothing. An empty identity
  // shares the file key_transparency.checkpoint.
  if (!configuration.contains(settings::KDI_KEY_STORES_PATH)) return "";
  const std::string directory = setting(configuration, settings::KDI_KEY_STORES_PATH);
  if (directory.empty()) return "";
  return util::getPath(directory, (identity.empty() ? std::string("key_transparency") : identity) +
                                      CHECKPOINT_SUFFIX);
}

// The log members of an answer; wrong types are recorded, not thrown, so that
// a client that does not check the log is not refused by them.
LogProof readLogProof(const Values& record) {
  LogProof proof;
  // present is true when any one of the five members appears, and then all five are checked.
  // malformed keeps only the first wrong member, because each later check writes only while it is
  // still empty.
  proof.present = record.isMember(LOG_CHECKPOINT) || record.isMember(LOG_INCLUSION) ||
                  record.isMember(LOG_INDEX) || record.isMember(LOG_LEAF) ||
                  record.isMember(LOG_TIME);
  if (!proof.present) return proof;
  const Json::Value& index = record[LOG_INDEX];
  // The JSON type test rejects floating-point numbers, and isUInt64 also rejects negative
  // integers.
  if ((index.type() == Json::intValue || index.type() == Json::uintValue) && index.isUInt64()) {
    proof.index = index.asUInt64();
  } else {
    proof.malformed = LOG_INDEX;
  }
  const Json::Value& time = record[LOG_TIME];
  if ((time.type() == Json::intValue || time.type() == Json::uintValue) && time.isInt64()) {
    proof.time = time.asInt64();
  } else if (proof.malformed.empty()) {
    proof.malformed = LOG_TIME;
  }
  // Decoding and re-encoding must give back the exact text, which rejects any input the encoder
  // would not produce itself.
  const auto strictBase64 = [](const Json::Value& value, std::string& out) {
    if (!value.isString()) return false;
    out = util::base64::decode(value.asString());
    return util::base64::encode(out) == value.asString();
  };
  if (!strictBase64(record[LOG_LEAF], proof.leaf) && proof.malformed.empty())
    proof.malformed = LOG_LEAF;
  const Json::Value& checkpoint = record[LOG_CHECKPOINT];
  if (checkpoint.isString()) {
    proof.checkpoint = checkpoint.asString();
  } else if (proof.malformed.empty()) {
    proof.malformed = LOG_CHECKPOINT;
  }
  const Json::Value& inclusion = record[LOG_INCLUSION];
  // At most 64 hashes are allowed, as no audit path in a tree of up to 2^64 leaves is longer. A
  // non-array or a longer list leaves inclusion empty.
  if (!inclusion.isArray() || inclusion.size() > 64) {
    if (proof.malformed.empty()) proof.malformed = LOG_INCLUSION;
    return proof;
  }
  for (const Json::Value& hash : inclusion) {
    std::string bytes;
    // The loop stops at the first bad hash; the hashes before it stay in inclusion, but malformed
    // marks the proof.
    if (!strictBase64(hash, bytes) || bytes.size() != merkle::HASH_SIZE) {
      if (proof.malformed.empty()) proof.malformed = LOG_INCLUSION;
      break;
    }
    proof.inclusion.push_back(std::move(bytes));
  }
  return proof;
}

std::string withoutTagPrefix(const std::string& uid) {
  // Only one leading '#' is removed, so "##x" becomes "#x".
  return !uid.empty() && uid.front() == TAG_PREFIX ? uid.substr(1) : uid;
}

}  // namespace

// ---- PublicKeyLookup ----

PublicKeyLookup::PublicKeyLookup(const PropertyStore& configuration, const std::string& identity)
    : PublicKeyLookup(setting(configuration, settings::PUBLIC_KEY_LOOKUP_URL),
                      setting(configuration, settings::KEY_DIST_CREDENTIALS),
                      KeyStore(setting(configuration, settings::TRUST_STORE),
                               setting(configuration, settings::TRUST_STORE_PASSWORD))) {
  // Runs after the delegated constructor, so url_ is already set; the checkpoint file depends on
  // the identity.
  transparency_ =
      KeyTransparency::fromConfiguration(configuration, url_, checkpointPath(configuration, identity));
}

// Shared by a lookup and its copies, so they all use one TLS client; client stays null until the
// first exchange.
struct PublicKeyLookup::Transport {
  Mutex mutex;
  std::shared_ptr<const SSLClient> client KOVA_GUARDED_BY(mutex);
};

// Each constructed lookup gets a fresh Transport, so two lookups built separately never share a
// TLS client.
PublicKeyLookup::PublicKeyLookup(const std::string& url, const std::string& apiKey,
                                 const KeyStore& trustStore, std::chrono::milliseconds timeout)
    : url_(url),
      apiKey_(apiKey),
      trustStore_(trustStore),
      timeout_(timeout),
      transport_(std::make_shared<Transport>()) {}

PublicKeyLookup& PublicKeyLookup::operator=(const PublicKeyLookup& other) {
  if (this == &other) return *this;
  url_ = other.url_;
  util::assignSecret(apiKey_, other.apiKey_);
  trustStore_ = other.trustStore_;
  timeout_ = other.timeout_;
  // The transport is shared, not copied: both lookups then use one TLS client and one mutex.
  transport_ = other.transport_;
  transparency_ = other.transparency_;
  return *this;
}

PublicKeyLookup& PublicKeyLookup::operator=(PublicKeyLookup&& other) noexcept {
  if (this == &other) return *this;
  url_ = std::move(other.url_);
  util::assignSecret(apiKey_, std::move(other.apiKey_));
  trustStore_ = std::move(other.trustStore_);
  timeout_ = other.timeout_;
  // Leaves other without a transport, so client() then builds an unshared client on each of its
  // calls.
  transport_ = std::move(other.transport_);
  transparency_ = std::move(other.transparency_);
  return *this;
}

// The API key is wiped when the lookup is destroyed.
PublicKeyLookup::~PublicKeyLookup() { util::wipe(apiKey_); }

std::string PublicKeyLookup::exchange(const std::string& path, const Values& body) const {
  // The request carries the API key, and a revocation password when it
  // registers or revokes.
  std::string request = util::json::encode(body);
  // The request holds the API key, so it is wiped when exchange returns or throws.
  const util::WipeOnExit<std::string> wipe_request(request);
  // The URL is split on every call, so a bad URL throws before any connection is tried.
  const Endpoint endpoint = splitUrl(url_);

  const std::shared_ptr<const SSLClient> https = client();
  // The client is null when building the SSLClient failed; client() logged the cause.
  if (!https) {
    throw KeyServerUnreachableException("The key server at " + url_ +
                                        " cannot be used: no TLS context (see the log).");
  }
  std::string failure;
  std::string answer = https->exchange(endpoint.host, endpoint.port, path, CONTENT_TYPE, request,
                                       failure);
  // A non-empty failure text means the transport failed, and the answer is discarded. Anything the
  // server sent, error members included, is returned as text for the caller to parse.
  if (!failure.empty()) {
    throw KeyServerUnreachableException("The key server at " + url_ + " cannot be reached: " +
                                        failure);
  }
  return answer;
}

PublicKeyLookupResponse PublicKeyLookup::post(const std::string& path, const Values& body) const {
  return PublicKeyLookupResponse::parse(exchange(path, body));
}

void PublicKeyLookup::revokeUID(const std::string& uid,
                                const std::string& revocationPassword) const {
  Values body;
  const util::WipeOnExit<Json::Value> wipe_body(body);
  body[UID] = uid;
  body[API_KEY] = apiKey_;
  body[REVOCATION_PASS] = revocationPassword;
  // An error answer carries the server's text under ERROR_KEY. Success must name the same UID
  // under REVOKED; anything else counts as unconfirmed.
  const Values answer = util::json::decode(exchange(REVOKE_USER_PATH, body));
  std::string text;
  if (answer.getString(ERROR_KEY, text, "")) throw Exception(text);
  if (!answer.getString(REVOKED, text, "") || text != uid) {
    throw Exception("The key server did not confirm the revocation of " + uid + ".");
  }
}

SSLClientOptions PublicKeyLookup::clientOptions() const {
  SSLClientOptions options;
  options.timeout = timeout_;
  // The TLS client trusts only the certificates under the trust anchor alias, passed as DER.
  for (const Certificate& anchor :
       trustStore_.getCertificateChain(CertificateValidation::TRUST_ANCHOR_ALIAS)) {
    options.trusted_certificates.push_back(anchor.getEncoded());
  }
  return options;
}

std::shared_ptr<const SSLClient> PublicKeyLookup::client() const {
  // The trust store's errors pass through and leave nothing behind, so a
  // later exchange tries again; a context OpenSSL cannot make is logged and
  // fails the exchange like a transport failure.
  const auto make = [this]() -> std::shared_ptr<const SSLClient> {
    SSLClientOptions options = clientOptions();
    try {
      return std::make_shared<const SSLClient>(options);
    } catch (const std::runtime_error& e) {
      Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_UNSPECIFIED, std::string("Error: ") + e.what());
      return nullptr;
    }
  };
  if (!transport_) return make();  // a moved-from lookup
  // The lock is held while the client is made, so concurrent first calls build one client. A null
  // result is stored as null, so the next call tries again.
  MutexLock lock(transport_->mutex);
  if (!transport_->client) transport_->client = make();
  return transport_->client;
}

PublicKeyLookupResponse PublicKeyLookup::fetch(const std::string& uid) const {
  Values body;
  const util::WipeOnExit<Json::Value> wipe_body(body);
  body[UID] = uid;
  body[API_KEY] = apiKey_;
  PublicKeyLookupResponse response;
  try {
    response = post(GET_UID_INFO_PATH, body);
  } catch (const Exception& e) {
    // The server's fixed unknown-UID answer becomes UnknownUserException; every other error passes
    // on unchanged.
    if (std::string(e.what()) == UNKNOWN_UID_ANSWER) {
      throw UnknownUserException("The key server knows no user " + uid + ".");
    }
    throw;
  }
  // The certificate is checked before the log, so the transparency check works on an already
  // validated certificate and key.
  response.check(uid, trustStore_);
  checkTransparency(uid, response);
  return response;
}

Values PublicKeyLookup::logRequest(const std::string& path, Values body) const {
  // body is taken by value, so adding the API key and wiping it touch only this copy.
  const util::WipeOnExit<Json::Value> wipe_body(body);
  body[API_KEY] = apiKey_;
  Values answer = util::json::decode(exchange(path, body));
  std::string error;
  // ERROR_KEY is read only from an object; a non-object answer, such as an array, is refused on
  // the next line.
  if (answer.isObject() && answer.getString(ERROR_KEY, error, "")) throw Exception(error);
  if (!answer.isObject()) throw Exception("The key server's log answer is not a JSON object.");
  return answer;
}

void PublicKeyLookup::checkTransparency(const std::string& uid,
                                        const PublicKeyLookupResponse& response) const {
  // With no transparency settings, or with mode OFF, the log is not checked at all.
  if (!transparency_ || transparency_->mode() == KeyTransparencyMode::OFF) return;
  // Handed to the transparency code to ask the server for a proof that the tree of first leaves is
  // a prefix of the tree of second leaves.
  const auto consistency = [this](std::uint64_t first, std::uint64_t second) {
    Values body;
    body["first"] = Json::UInt64(first);
    body["second"] = Json::UInt64(second);
    const Values answer = logRequest(CONSISTENCY_PATH, body);
    LogProof hashes;
    Values members;
    // The answer is repacked under the log member names so that readLogProof checks the proof
    // hashes (at most 64, strict base64, 32 bytes each) and the checkpoint string; the other three
    // members are fillers.
    members[LOG_INCLUSION] = answer["proof"];
    members[LOG_CHECKPOINT] = answer["checkpoint"];
    members[LOG_INDEX] = 0;
    members[LOG_TIME] = 0;
    members[LOG_LEAF] = "";
    hashes = readLogProof(members);
    if (!hashes.malformed.empty())
      throw Exception("malformed consistency answer (" + hashes.malformed + ")");
    // The checkpoint's signature is verified, and its size must equal the second size asked for,
    // or else the proof belongs to another tree.
    const Checkpoint larger = transparency_->verifier().verify(hashes.checkpoint);
    if (larger.size != second) throw Exception("consistency answer for another tree size");
    return std::make_pair(std::move(hashes.inclusion), std::move(hashes.checkpoint));
  };
  try {
    transparency_->verify(uid, response.getCertificate().getEncoded(), response.getKey(),
                          response.getLogProof(), consistency);
  } catch (const KeyTransparencyFailure& e) {
    const std::string text = "Key transparency check failed for " + util::printable(uid) + " at " +
                             url_ + ": " + util::printable(e.what(), 600) + ".";
    // ENFORCE refuses the answer; any other mode that reaches here only logs a warning and accepts
    // it.
    if (transparency_->mode() == KeyTransparencyMode::ENFORCE) throw KeyTransparencyException(text);
    Log::log(LOG_LEVEL_WARN, LOG_CONTEXT_COMMUNICATION, text + " Accepted (key_transparency = warn).");
  }
}

Credentials PublicKeyLookup::registerUID(const std::string& uid,
                                         const std::string& revocationPassword) const {
  // A new key pair is generated for each registration.
  return registerUID(uid, revocationPassword, KeyAgreement::generateKeyPair());
}

Credentials PublicKeyLookup::registerUID(const std::string& uid,
                                         const std::string& revocationPassword,
                                         const KeyPair& keyPair) const {
  const CertificateSigningRequest request(uid);
  // The EC public key is signed with the CSR's private key, whose public half travels in the CSR
  // in the same body.
  const std::string signature = SignUtil::signData(keyPair.getPublicKey(), request.getPrivateKey());
  Values body;
  const util::WipeOnExit<Json::Value> wipe_body(body);
  body[UID] = uid;
  body[API_KEY] = apiKey_;
  body[REGISTER_USER_CSR] = request.getEncoded();
  body[EC_KEY] = util::base64::encode(keyPair.getPublicKey());
  body[EC_KEY_SIGN] = util::base64::encode(signature);
  body[REVOCATION_PASS] = revocationPassword;
  const PublicKeyLookupResponse response = post(REGISTER_USER_PATH, body);
  response.check(uid, trustStore_);
  // The issued certificate must carry the CSR's public key; otherwise it certifies a key whose
  // private half these credentials do not hold.
  if (response.getCertificate().getPublicKey() != request.getPublicKey())
    throw Exception(OTHER_SIGNING_KEY);
  checkTransparency(uid, response);
  // Our own certificate first, then the authority that issued it.
  const std::vector<Certificate> chain = {response.getCertificate(),
                                          response.getCertificateChain().front()};
  // chain holds the UID's certificate and then the server's certificate, which certificateChain_
  // stores first.
  return Credentials(uid, keyPair, request.getPrivateKey(), chain, trustStore_);
}

// ---- PublicKeyLookupResponse ----

PublicKeyLookupResponse::PublicKeyLookupResponse(std::string key, std::string keySignature,
                                                 Certificate certificate,
                                                 Certificate serverCertificate)
    : key_(std::move(key)),
      keySignature_(std::move(keySignature)),
      certificate_(certificate),
      certificateChain_{std::move(serverCertificate), std::move(certificate)} {}

PublicKeyLookupResponse::PublicKeyLookupResponse(std::string key, std::string keySignature,
                                                 Certificate certificate,
                                                 Certificate serverCertificate, LogProof logProof)
    : PublicKeyLookupResponse(std::move(key), std::move(keySignature), std::move(certificate),
                              std::move(serverCertificate)) {
  // The other constructor leaves logProof_ default; this one adds the parsed proof after
  // delegating.
  logProof_ = std::move(logProof);
}

PublicKeyLookupResponse PublicKeyLookupResponse::parse(const std::string& text) {
  const Values record = util::json::decode(text);
  std::string error;
  // An answer with ERROR_KEY throws its text before any certificate member is looked for.
  if (record.getString(PublicKeyLookup::ERROR_KEY, error, ""))
    throw PublicKeyLookup::Exception(error);
  const Certificate certificate(
      fromPEMtoDER(requiredString(record, PublicKeyLookup::REGISTER_USER_CRT, NO_CRT)));
  // Key and signature arrive base64 encoded and are kept as raw bytes.
  std::string key = util::base64::decode(requiredString(record, PublicKeyLookup::EC_KEY, NO_ECK));
  std::string signature =
      util::base64::decode(requiredString(record, PublicKeyLookup::EC_KEY_SIGN, NO_ECKS));
  const Certificate server_certificate(
      fromPEMtoDER(requiredString(record, PublicKeyLookup::KD_CRT, NO_KDC)));
  // readLogProof never throws, so a bad log member does not refuse the answer at this point.
  return PublicKeyLookupResponse(std::move(key), std::move(signature), certificate,
                                 server_certificate, readLogProof(record));
}

void PublicKeyLookupResponse::check(const std::string& uid, const KeyStore& trustStore) const {
  // The UID's certificate is the leaf; the server's certificate may stand
  // between it and the anchor.
  const std::vector<Certificate> leaf_first = {certificate_, certificateChain_.front()};
  if (!CertificateValidation::validate(trustStore, leaf_first))
    throw PublicKeyLookup::Exception(UNTRUSTED_CERTIFICATE);
  const std::string expected = withoutTagPrefix(uid);
  // The common name must be exactly the UID, minus any leading '#'.
  if (!hasSoleCommonName(certificate_, expected)) {
    throw PublicKeyLookup::Exception("Certificate in response is not issued to " + expected + ".");
  }
  bool signed_key = false;
  try {
    // The signature over the EC key is checked with the public key of the UID's certificate.
    signed_key = SignUtil::verifySignature(key_, keySignature_, certificate_.getPublicKey());
  } catch (const SignUtil::VerificationFailedException&) {
    signed_key = false;  // a certificate without a usable RSA key
  }
  if (!signed_key) throw PublicKeyLookup::Exception(BAD_KEY_SIGNATURE);
}

bool PublicKeyLookupResponse::validate(std::string uid, const KeyStore& trustStore) const {
  // Only PublicKeyLookup::Exception becomes a logged error and false; any other exception from
  // check passes on.
  try {
    check(uid, trustStore);
    return true;
  } catch (const PublicKeyLookup::Exception& e) {
    Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_COMMUNICATION, e.what());
    return false;
  }
}

// ---- PEM ----

std::string fromPEMtoDER(const std::string& pem) {
  // Only the first certificate in the text is decoded. The footer is searched after the header,
  // and everything between them, line breaks included, goes to the base64 decoder.
  const auto header = pem.find(PEM_HEADER);
  if (header == std::string::npos) throw CipherException("PEM header not found");
  const auto body = header + std::string(PEM_HEADER).size();
  const auto footer = pem.find(PEM_FOOTER, body);
  if (footer == std::string::npos) throw CipherException("PEM footer not found");
  return util::base64::decode(pem.substr(body, footer - body));
}

}  // namespace orvex::cryptobox
