#include "key_service.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <boost/asio/post.hpp>
#include <iostream>
#include <optional>
#include <vector>

#include "core/secret.h"
#include "orvex/text.h"
#include "outbox/util.h"
#include "pki/certificate.h"
#include "pki/der_codec.h"
#include "pki/key_agreement.h"
#include "pki/public_key_lookup.h"
#include "pki/sign_util.h"

namespace orvex::keyserver {
namespace {

using cryptobox::PublicKeyLookup;

constexpr int HTTP_OK = 200;
constexpr int HTTP_NOT_FOUND = 404;
constexpr int HTTP_METHOD_NOT_ALLOWED = 405;
constexpr int HTTP_INTERNAL_ERROR = 500;
constexpr int MIN_RSA_BITS = 2048;
constexpr char TAG_PREFIX = '#';

constexpr const char* NOT_FOUND = "Not found.";
constexpr const char* METHOD_NOT_ALLOWED = "Method not allowed.";
constexpr const char* MALFORMED = "Malformed request.";
constexpr const char* BAD_API_KEY = "Invalid API key.";
constexpr const char* BAD_UID = "Invalid UID.";
constexpr const char* TAG_IN_UID_SPACE =
    "Invalid tag: the name after \"#\" must not start with \"~\", which marks a UID.";
constexpr const char* BAD_CSR = "Invalid certificate signing request.";
constexpr const char* BAD_CSR_SIGNATURE = "Certificate signing request signature does not verify.";
constexpr const char* BAD_CSR_KEY =
    "Certificate signing request key must be RSA of at least 2048 bits.";
constexpr const char* BAD_CSR_SUBJECT =
    "Certificate signing request subject does not match the UID.";
constexpr const char* BAD_EC_KEY = "Invalid EC key.";
constexpr const char* BAD_EC_KEY_SIGNATURE = "EC key signature does not verify.";
constexpr const char* BAD_REVOCATION_PASSWORD = "Invalid revocation password.";
constexpr const char* ALREADY_REGISTERED = "UID already registered.";
constexpr const char* NAME_ISSUED = "A certificate for this name was already issued.";
constexpr const char* KEY_REGISTERED = "EC key already registered.";
constexpr const char* INTERNAL_ERROR = "Internal error.";
constexpr const char* UNCOMPRESSED = "uncompressed";
constexpr const char* UNKNOWN_UID = "Unknown UID.";
constexpr const char* STORE_UNAVAILABLE_FOR_LOG =
    "The key server cannot reach its database just now. Try again in a moment.";

// A refusal that is answered to the client as {"error": text}.
class Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

HttpResponse json(int status, const Values& body) { return {status, util::json::encode(body)}; }

HttpResponse refusal(int status, const std::string& text) {
  return json(status, Values::init(PublicKeyLookup::ERROR_KEY, text));
}

std::string requiredString(const Values& request, const std::string& key) {
  std::string value;
  if (!request.getString(key, value, "")) throw Refusal("Missing field \"" + key + "\".");
  return value;
}

// Base64 that decodes to something and is exactly the canonical text of
// what it decodes to (the library's decoder is lenient).
std::string strictBase64(const std::string& text, const char* error) {
  std::string bytes = util::base64::decode(text);
  if (bytes.empty() || !util::base64::isCanonical(text)) throw Refusal(error);
  return bytes;
}

// A UID or a tag as the message client makes them.
bool isUidOrTag(const std::string& uid) {
  return outbox::Util::isUID(uid) || outbox::Util::isTag(uid);
}

// A tag is certified under its name without the "#". A name that starts
// with "~" lies in the UID name space: "#~x" would be certified as "~x", and
// its holder would pass for the UID "~x" wherever a certificate's CN is
// taken as the identity (certificate exchange). No tag may start there, so
// the two name spaces never meet, whatever the UID rule allows.
bool entersUidSpace(const std::string& tag) {
  return tag.size() > 1 && tag.front() == TAG_PREFIX && tag[1] == outbox::Util::UID_MARK;
}

// One key has one encoding: the DER of its SubjectPublicKeyInfo with the
// point uncompressed. Otherwise a key already registered could come back in
// another form.
bool isCanonicalKey(const std::string& der) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  openssl::EvpPkey key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
  char form[32] = {0};
  std::size_t length = 0;
  const bool canonical =
      key && cursor == reinterpret_cast<const unsigned char*>(der.data()) + der.size() &&
      EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, form,
                                     sizeof form, &length) == 1 &&
      std::string(form, length) == UNCOMPRESSED &&
      openssl::toSubjectPublicKeyInfo(key.get()) == der;
  openssl::clearErrors();
  return canonical;
}

bool printableAscii(const std::string& text) {
  for (char c : text) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

using X509ReqPtr = openssl::X509ReqPtr;

// The request's public key, after checking the request as a whole.
openssl::EvpPkey checkSigningRequest(std::string pem, const std::string& commonName) {
  // The client sends the PEM text followed by a NUL character.
  while (!pem.empty() && pem.back() == '\0') pem.pop_back();
  auto bio = openssl::memoryBio(pem);
  X509ReqPtr request(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  if (!request) throw Refusal(BAD_CSR);
  openssl::EvpPkey key(X509_REQ_get_pubkey(request.get()));
  if (!key) throw Refusal(BAD_CSR);
  if (X509_REQ_verify(request.get(), key.get()) != 1) throw Refusal(BAD_CSR_SIGNATURE);
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA ||
      EVP_PKEY_get_bits(key.get()) < MIN_RSA_BITS) {
    throw Refusal(BAD_CSR_KEY);
  }
  const std::optional<std::vector<std::string>> names =
      cryptobox::commonNames(X509_REQ_get_subject_name(request.get()));
  if (!names || names->size() != 1 || names->front() != commonName) throw Refusal(BAD_CSR_SUBJECT);
  return key;
}

// The refusal for a registration that would break `conflict`.
void refuseConflict(Conflict conflict) {
  switch (conflict) {
    case Conflict::UID:
      throw Refusal(ALREADY_REGISTERED);
    case Conflict::NAME:
      throw Refusal(NAME_ISSUED);
    case Conflict::KEY:
      throw Refusal(KEY_REGISTERED);
    case Conflict::NONE:
      return;
  }
}

}  // namespace

// What a registration carries from its checks on the I/O thread, through the
// hashing threads, back to the I/O thread.
struct KeyService::Registration {
  Registration() = default;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { util::wipe(revocationPassword); }

  std::string uid;
  std::string commonName;
  openssl::EvpPkey signingKey;
  std::string keyText;
  std::string signatureText;
  std::string revocationPassword;
};

KeyService::KeyService(const std::string& apiKey, const Authority& authority, Store& users,
                       boost::asio::io_context& io, LogService* log)
    : apiKey_(apiKey),
      authority_(authority),
      users_(users),
      log_(log),
      io_(io),
      hashing_(HASHING_THREADS) {}

KeyService::~KeyService() { util::wipe(apiKey_); }

void KeyService::handle(HttpRequest request, HttpsServer::Respond respond) {
  // The body carries the API key, and the revocation password when it registers.
  const util::WipeOnExit<std::string> wipeRequest(request.body);
  const bool registration = request.path == PublicKeyLookup::REGISTER_USER_PATH;
  const bool revocation = request.path == PublicKeyLookup::REVOKE_USER_PATH;
  const bool log = log_ != nullptr && LogService::serves(request.path);
  if (!registration && !revocation && !log && request.path != PublicKeyLookup::GET_UID_INFO_PATH)
    return respond(refusal(HTTP_NOT_FOUND, NOT_FOUND));
  if (request.method != "GET" && request.method != "POST")
    return respond(refusal(HTTP_METHOD_NOT_ALLOWED, METHOD_NOT_ALLOWED));
  Values body;
  const util::WipeOnExit<Json::Value> wipeBody(body);
  try {
    body = util::json::decode(request.body);
  } catch (const Exception&) {
    return respond(refusal(HTTP_OK, MALFORMED));
  }
  if (!body.isObject()) return respond(refusal(HTTP_OK, MALFORMED));
  try {
    checkApiKey(body);
    if (registration) return startRegistration(body, respond);
    if (revocation) return startRevocation(body, respond);
    if (log) return respond(json(HTTP_OK, log_->handle(request.path, body)));
    respond(json(HTTP_OK, lookUp(body)));
  } catch (const Refusal& e) {
    respond(refusal(HTTP_OK, e.what()));
  } catch (const LogRequestError& e) {
    respond(refusal(HTTP_OK, e.what()));
  } catch (const StoreUnavailable& e) {
    std::cerr << "kova-keyserver: " << e.what() << std::endl;
    respond(refusal(HTTP_OK, log ? STORE_UNAVAILABLE_FOR_LOG : STORE_UNAVAILABLE));
  } catch (const std::exception& e) {
    if (!log) throw;
    std::cerr << "kova-keyserver: log request failed: " << e.what() << std::endl;
    respond(refusal(HTTP_INTERNAL_ERROR, INTERNAL_ERROR));
  }
}

void KeyService::checkApiKey(const Values& request) const {
  std::string given;
  const util::WipeOnExit<std::string> wipeGiven(given);
  if (!request.getString(PublicKeyLookup::API_KEY, given, "") || given.size() != apiKey_.size() ||
      CRYPTO_memcmp(given.data(), apiKey_.data(), apiKey_.size()) != 0) {
    throw Refusal(BAD_API_KEY);
  }
}

void KeyService::startRegistration(const Values& request, const HttpsServer::Respond& respond) {
  auto registration = std::make_shared<Registration>();
  Registration& r = *registration;
  r.uid = requiredString(request, PublicKeyLookup::UID);
  if (r.uid.size() > MAX_UID_LENGTH || !printableAscii(r.uid) || !isUidOrTag(r.uid))
    throw Refusal(BAD_UID);
  if (entersUidSpace(r.uid)) throw Refusal(TAG_IN_UID_SPACE);
  r.commonName = commonNameOf(r.uid);

  r.signingKey = checkSigningRequest(requiredString(request, PublicKeyLookup::REGISTER_USER_CSR),
                                     r.commonName);

  r.keyText = requiredString(request, PublicKeyLookup::EC_KEY);
  const std::string key = strictBase64(r.keyText, BAD_EC_KEY);
  try {
    cryptobox::KeyAgreement::PublicKey checked(key);
  } catch (const Exception&) {
    throw Refusal(BAD_EC_KEY);
  }
  if (!isCanonicalKey(key)) throw Refusal(BAD_EC_KEY);
  r.signatureText = requiredString(request, PublicKeyLookup::EC_KEY_SIGN);
  const std::string signature = strictBase64(r.signatureText, BAD_EC_KEY_SIGNATURE);
  if (!cryptobox::SignUtil::verifySignature(key, signature,
                                            openssl::toSubjectPublicKeyInfo(r.signingKey.get()))) {
    throw Refusal(BAD_EC_KEY_SIGNATURE);
  }

  r.revocationPassword = requiredString(request, PublicKeyLookup::REVOCATION_PASS);
  if (r.revocationPassword.size() > MAX_REVOCATION_PASSWORD_LENGTH)
    throw Refusal(BAD_REVOCATION_PASSWORD);
  checkAvailable(r);

  // `respond` holds the connection: its last reference must be dropped on
  // the I/O thread, which alone touches connections, so the hashing job
  // hands both on instead of keeping copies.
  hashing_.post([this, registration, respond = respond]() mutable {
    std::string hash;
    try {
      hash = PasswordHash::make(registration->revocationPassword);
    } catch (const std::exception& e) {
      std::cerr << "kova-keyserver: cannot hash a revocation password: " << e.what() << std::endl;
    }
    util::wipe(registration->revocationPassword);
    boost::asio::post(io_, [this, registration = std::move(registration),
                            respond = std::move(respond), hash = std::move(hash)] {
      finishRegistration(*registration, hash, respond);
    });
  });
}

void KeyService::checkAvailable(const Registration& registration) {
  refuseConflict(users_.conflict(registration.uid, registration.commonName, registration.keyText));
}

void KeyService::finishRegistration(const Registration& registration,
                                    const std::string& revocationHash,
                                    const HttpsServer::Respond& respond) {
  // Another registration may have taken the UID, the name or the key while
  // hashing, here or on another node: the store checks again as it inserts.
  try {
    if (revocationHash.empty()) return respond(refusal(HTTP_INTERNAL_ERROR, INTERNAL_ERROR));
    checkAvailable(registration);
    NewUser user{registration.uid, registration.commonName,
                 UserRecord{authority_.issueUserCertificate(registration.commonName,
                                                            registration.signingKey.get()),
                            registration.keyText, registration.signatureText},
                 revocationHash};
    refuseConflict(users_.insert(user));
    Values response = answer(user.record);
    const Values proof = addLogProof(user.uid, response);
    recent_.put(user.uid, user.record, LookupCache::Clock::now(), proof);
    respond(json(HTTP_OK, response));
  } catch (const Refusal& e) {
    respond(refusal(HTTP_OK, e.what()));
  } catch (const StoreUnavailable& e) {
    std::cerr << "kova-keyserver: registration refused: " << e.what() << std::endl;
    respond(refusal(HTTP_OK, STORE_UNAVAILABLE));
  } catch (const std::exception& e) {
    std::cerr << "kova-keyserver: registration failed: " << e.what() << std::endl;
    respond(refusal(HTTP_INTERNAL_ERROR, INTERNAL_ERROR));
  }
}

struct KeyService::Revocation {
  Revocation() = default;
  Revocation(const Revocation&) = delete;
  Revocation& operator=(const Revocation&) = delete;
  ~Revocation() { util::wipe(password); }

  std::string uid;
  std::string storedHash;
  std::string password;
};

void KeyService::startRevocation(const Values& request, const HttpsServer::Respond& respond) {
  auto revocation = std::make_shared<Revocation>();
  revocation->uid = requiredString(request, PublicKeyLookup::UID);
  revocation->password = requiredString(request, PublicKeyLookup::REVOCATION_PASS);
  if (revocation->password.size() > MAX_REVOCATION_PASSWORD_LENGTH)
    throw Refusal(BAD_REVOCATION_PASSWORD);
  std::optional<std::string> hash = users_.revocationHash(revocation->uid);
  if (!hash) throw Refusal(UNKNOWN_UID);
  revocation->storedHash = std::move(*hash);
  // As for registrations: the slow check runs on the hashing threads, and
  // `respond` goes back to the I/O thread with the result.
  hashing_.post([this, revocation, respond = respond]() mutable {
    bool matches = false;
    try {
      matches = PasswordHash::matches(revocation->password, revocation->storedHash);
    } catch (const std::exception& e) {
      std::cerr << "kova-keyserver: cannot check a revocation password: " << e.what()
                << std::endl;
    }
    util::wipe(revocation->password);
    boost::asio::post(io_, [this, revocation = std::move(revocation), respond = std::move(respond),
                            matches] { finishRevocation(*revocation, matches, respond); });
  });
}

void KeyService::finishRevocation(const Revocation& revocation, bool passwordMatches,
                                  const HttpsServer::Respond& respond) {
  try {
    if (!passwordMatches) return respond(refusal(HTTP_OK, BAD_REVOCATION_PASSWORD));
    // Removed only if the row checked is still the one stored.
    if (!users_.remove(revocation.uid, revocation.storedHash))
      return respond(refusal(HTTP_OK, UNKNOWN_UID));
    recent_.erase(revocation.uid);
    Values answer;
    answer[PublicKeyLookup::REVOKED] = revocation.uid;
    respond(json(HTTP_OK, answer));
  } catch (const StoreUnavailable& e) {
    std::cerr << "kova-keyserver: revocation refused: " << e.what() << std::endl;
    respond(refusal(HTTP_OK, STORE_UNAVAILABLE));
  } catch (const std::exception& e) {
    std::cerr << "kova-keyserver: revocation failed: " << e.what() << std::endl;
    respond(refusal(HTTP_INTERNAL_ERROR, INTERNAL_ERROR));
  }
}

Values KeyService::lookUp(const Values& request) {
  const std::string uid = requiredString(request, PublicKeyLookup::UID);
  std::optional<UserRecord> record;
  try {
    record = users_.find(uid);
  } catch (const StoreUnavailable& e) {
    Values proof;
    if (auto recent = recent_.get(uid, LookupCache::Clock::now(), &proof)) {
      // With the log members it was answered with: a client that checks the
      // log accepts the answer as it did then.
      Values response = answer(*recent);
      for (const std::string& member : proof.getMemberNames()) response[member] = proof[member];
      return response;
    }
    std::cerr << "kova-keyserver: lookup refused: " << e.what() << std::endl;
    throw Refusal(LOOKUP_UNAVAILABLE);
  }
  if (!record) {
    recent_.erase(uid);
    throw Refusal(UNKNOWN_UID);
  }
  Values response = answer(*record);
  recent_.put(uid, *record, LookupCache::Clock::now(), addLogProof(uid, response));
  return response;
}

Values KeyService::addLogProof(const std::string& uid, Values& response) {
  Values proof(Json::objectValue);
  if (log_ == nullptr) return proof;
  try {
    log_->addProof(uid, proof);
  } catch (const std::exception& e) {
    // The certificate is still worth answering (and a registration is
    // already stored); a client that requires the proof asks again.
    std::cerr << "kova-keyserver: answered without the log proof: " << e.what() << std::endl;
    return Values(Json::objectValue);
  }
  for (const std::string& member : proof.getMemberNames()) response[member] = proof[member];
  return proof;
}

Values KeyService::answer(const UserRecord& record) const {
  Values response;
  response[PublicKeyLookup::REGISTER_USER_CRT] = record.certificatePem;
  response[PublicKeyLookup::EC_KEY] = record.key;
  response[PublicKeyLookup::EC_KEY_SIGN] = record.keySignature;
  response[PublicKeyLookup::KD_CRT] = authority_.certificatePem();
  return response;
}

}  // namespace orvex::keyserver
