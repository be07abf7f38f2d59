#pragma once

#include <string>

#include "authority.h"
#include "https_server.h"
#include "orvex/values.h"
#include "user_store.h"

namespace orvex::keyserver {

// The key server's API: "/pki/registerUser" and "/pki/getUIDInfo", each a
// JSON object in the request body (GET, as the library's client sends it;
// POST is taken too). Application errors are answered with status 200 and
// {"error": text}, because clients read a body only after a 200.
//
// Registration checks the API key, the UID, the signing request (parses, its
// signature verifies with its own RSA key of at least 2048 bits, its subject
// has the single CN "UID without a leading #"), the elliptic-curve key (a
// valid P-256 SubjectPublicKeyInfo) and its signature by the request's key
// (RSA-PSS), and refuses a UID already registered; it then issues a
// certificate and stores it with the keys and a slow salted hash of the
// revocation password.
class KeyService {
 public:
  static constexpr std::size_t MAX_UID_LENGTH = 256;
  static constexpr std::size_t MAX_REVOCATION_PASSWORD_LENGTH = 1024;

  KeyService(const std::string& api_key, const Authority& authority, UserStore& users);
  KeyService(const KeyService&) = delete;
  KeyService& operator=(const KeyService&) = delete;
  ~KeyService();  // wipes the API key

  HttpResponse handle(const HttpRequest& request);

 private:
  Values registerUser(const Values& request);
  Values lookUp(const Values& request);
  void checkApiKey(const Values& request) const;
  Values answer(const UserRecord& record) const;

  std::string api_key_;
  const Authority& authority_;
  UserStore& users_;
};

}  // namespace orvex::keyserver
