#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "authority.h"
#include "https_server.h"
#include "orvex/values.h"
#include "password_hash.h"
#include "log_service.h"
#include "lookup_cache.h"
#include "store.h"

namespace orvex::keyserver {

// The key server's API: "/pki/registerUser" and "/pki/getUIDInfo", each a
// JSON object in the request body (GET, as the library's client sends it;
// POST is taken too). Application errors are answered with status 200 and
// {"error": text}, because clients read a body only after a 200.
//
// The identity is the certificate's CN. Registration checks the API key, the
// UID (a UID, "~" and 40 characters, or a tag, "#" and a name, as the
// message client knows them; printable ASCII; a tag whose name starts with
// "~" is refused, so that no tag is certified under a UID), the signing request (parses,
// its signature verifies with its own RSA key of at least 2048 bits, its
// subject has the single CN "UID without a leading #"), the elliptic-curve
// key (the DER of a P-256 SubjectPublicKeyInfo with an uncompressed point, in
// canonical Base64) and its signature by the request's key (RSA-PSS). It
// refuses a UID already registered, a CN already issued (to "x" or "#x")
// and a key already registered to anyone; it then hashes the revocation
// password on the hashing threads, issues a certificate and stores it with
// the keys and the hash.
//
// "/pki/revokeUser" (API key, UID, revocation password) checks the password
// against the stored hash on the hashing threads and removes the UID, after
// which its UID, name and key can be registered again.
//
// With a LogService, lookups carry the proof that the certificate is in the
// server's transparency log, and "/pki/log/checkpoint",
// "/pki/log/consistency" and "/pki/log/entries" answer with the same API
// key and framing (docs/protocol.md).
//
// While the store cannot be reached, lookups are answered from the answers
// to recent lookups (LookupCache: bounded and aged) and registrations and
// revocations are refused with STORE_UNAVAILABLE; the store reconnects by
// itself.
//
// Runs on the I/O thread of `io`; the user store is used only there.
class KeyService {
 public:
  static constexpr std::size_t MAX_UID_LENGTH = 256;
  static constexpr std::size_t MAX_REVOCATION_PASSWORD_LENGTH = 1024;
  static constexpr std::size_t HASHING_THREADS = 2;
  static constexpr const char* STORE_UNAVAILABLE =
      "The key server cannot reach its database just now: registrations and revocations are "
      "refused until it is back. Try again in a moment.";
  static constexpr const char* LOOKUP_UNAVAILABLE =
      "The key server cannot reach its database just now and has no recent answer for this UID. "
      "Try again in a moment.";

  // `log`, when given, adds the log's proofs to lookup answers and serves
  // the log endpoints (LogService); it must outlive the service.
  KeyService(const std::string& apiKey, const Authority& authority, Store& users,
             boost::asio::io_context& io, LogService* log = nullptr);
  KeyService(const KeyService&) = delete;
  KeyService& operator=(const KeyService&) = delete;
  ~KeyService();  // waits for the hashing threads, wipes the API key

  // An HttpsServer handler.
  void handle(HttpRequest request, HttpsServer::Respond respond);

 private:
  struct Registration;
  struct Revocation;

  void startRegistration(const Values& request, const HttpsServer::Respond& respond);
  void finishRegistration(const Registration& registration, const std::string& revocationHash,
                          const HttpsServer::Respond& respond);
  void checkAvailable(const Registration& registration);
  void startRevocation(const Values& request, const HttpsServer::Respond& respond);
  void finishRevocation(const Revocation& revocation, bool passwordMatches,
                        const HttpsServer::Respond& respond);
  Values lookUp(const Values& request);
  void checkApiKey(const Values& request) const;
  Values answer(const UserRecord& record) const;
  // Adds the log members for the current certificate of `uid` to
  // `response`, when there is a log, and returns them (an empty object when
  // they cannot be made: the answer goes without them).
  Values addLogProof(const std::string& uid, Values& response);

  std::string apiKey_;
  const Authority& authority_;
  Store& users_;
  LogService* log_;     // I/O thread only; may be null
  LookupCache recent_;  // I/O thread only
  boost::asio::io_context& io_;
  // Last: dropped first, so no hashing work outlives what it uses.
  HashingThreads hashing_;
};

}  // namespace orvex::keyserver
