#include "key_service.h"

#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <vector>

#include "orvex/text.h"
#include "password_hash.h"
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
constexpr int MIN_RSA_BITS = 2048;
constexpr char TAG_PREFIX = '#';

constexpr const char* NOT_FOUND = "Not found.";
constexpr const char* METHOD_NOT_ALLOWED = "Method not allowed.";
constexpr const char* MALFORMED = "Malformed request.";
constexpr const char* BAD_API_KEY = "Invalid API key.";
constexpr const char* BAD_UID = "Invalid UID.";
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
constexpr const char* UNKNOWN_UID = "Unknown UID.";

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
  if (bytes.empty() || util::base64::encode(bytes) != text) throw Refusal(error);
  return bytes;
}

bool printableAscii(const std::string& text) {
  for (char c : text) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

std::vector<std::string> commonNames(const X509_NAME* subject) {
  std::vector<std::string> names;
  for (int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); at >= 0;
       at = X509_NAME_get_index_by_NID(subject, NID_commonName, at)) {
    unsigned char* utf8 = nullptr;
    const int length =
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
    if (length < 0) throw Refusal(BAD_CSR_SUBJECT);
    names.emplace_back(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
  }
  return names;
}

using X509ReqPtr = openssl::X509ReqPtr;

// The request's public key, after checking the request as a whole.
openssl::EvpPkey checkSigningRequest(std::string pem, const std::string& common_name) {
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
  const std::vector<std::string> names = commonNames(X509_REQ_get_subject_name(request.get()));
  if (names.size() != 1 || names.front() != common_name) throw Refusal(BAD_CSR_SUBJECT);
  return key;
}

}  // namespace

KeyService::KeyService(const std::string& api_key, const Authority& authority, UserStore& users)
    : api_key_(api_key), authority_(authority), users_(users) {}

KeyService::~KeyService() { OPENSSL_cleanse(api_key_.data(), api_key_.size()); }

HttpResponse KeyService::handle(const HttpRequest& request) {
  const bool registration = request.path == PublicKeyLookup::REGISTER_USER_PATH;
  if (!registration && request.path != PublicKeyLookup::GET_UID_INFO_PATH)
    return refusal(HTTP_NOT_FOUND, NOT_FOUND);
  if (request.method != "GET" && request.method != "POST")
    return refusal(HTTP_METHOD_NOT_ALLOWED, METHOD_NOT_ALLOWED);
  Values body;
  try {
    body = util::json::decode(request.body);
  } catch (const Exception&) {
    return refusal(HTTP_OK, MALFORMED);
  }
  if (!body.isObject()) return refusal(HTTP_OK, MALFORMED);
  try {
    checkApiKey(body);
    return json(HTTP_OK, registration ? registerUser(body) : lookUp(body));
  } catch (const Refusal& e) {
    return refusal(HTTP_OK, e.what());
  }
}

void KeyService::checkApiKey(const Values& request) const {
  std::string given;
  if (!request.getString(PublicKeyLookup::API_KEY, given, "") || given.size() != api_key_.size() ||
      CRYPTO_memcmp(given.data(), api_key_.data(), api_key_.size()) != 0) {
    throw Refusal(BAD_API_KEY);
  }
}

Values KeyService::registerUser(const Values& request) {
  const std::string uid = requiredString(request, PublicKeyLookup::UID);
  const std::string common_name = !uid.empty() && uid.front() == TAG_PREFIX ? uid.substr(1) : uid;
  if (common_name.empty() || uid.size() > MAX_UID_LENGTH || !printableAscii(uid))
    throw Refusal(BAD_UID);

  const openssl::EvpPkey signing_key =
      checkSigningRequest(requiredString(request, PublicKeyLookup::REGISTER_USER_CSR), common_name);

  const std::string key_text = requiredString(request, PublicKeyLookup::EC_KEY);
  const std::string key = strictBase64(key_text, BAD_EC_KEY);
  try {
    cryptobox::KeyAgreement::PublicKey checked(key);
  } catch (const Exception&) {
    throw Refusal(BAD_EC_KEY);
  }
  const std::string signature_text = requiredString(request, PublicKeyLookup::EC_KEY_SIGN);
  const std::string signature = strictBase64(signature_text, BAD_EC_KEY_SIGNATURE);
  if (!cryptobox::SignUtil::verifySignature(key, signature,
                                            openssl::toSubjectPublicKeyInfo(signing_key.get()))) {
    throw Refusal(BAD_EC_KEY_SIGNATURE);
  }

  std::string revocation_password = requiredString(request, PublicKeyLookup::REVOCATION_PASS);
  if (revocation_password.size() > MAX_REVOCATION_PASSWORD_LENGTH)
    throw Refusal(BAD_REVOCATION_PASSWORD);
  if (users_.find(uid)) throw Refusal(ALREADY_REGISTERED);

  const std::string revocation_hash = PasswordHash::make(revocation_password);
  OPENSSL_cleanse(revocation_password.data(), revocation_password.size());
  const UserRecord record{authority_.issueUserCertificate(common_name, signing_key.get()), key_text,
                          signature_text};
  if (!users_.insert(uid, record, revocation_hash)) throw Refusal(ALREADY_REGISTERED);
  return answer(record);
}

Values KeyService::lookUp(const Values& request) {
  const auto record = users_.find(requiredString(request, PublicKeyLookup::UID));
  if (!record) throw Refusal(UNKNOWN_UID);
  return answer(*record);
}

Values KeyService::answer(const UserRecord& record) const {
  Values response;
  response[PublicKeyLookup::REGISTER_USER_CRT] = record.certificate_pem;
  response[PublicKeyLookup::EC_KEY] = record.key;
  response[PublicKeyLookup::EC_KEY_SIGN] = record.key_signature;
  response[PublicKeyLookup::KD_CRT] = authority_.certificatePem();
  return response;
}

}  // namespace orvex::keyserver
