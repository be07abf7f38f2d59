// The key server's handling of a request body behind its head: the JSON
// text, the API key, and for a registration the UID, the signing request
// (PEM), the elliptic-curve key and its signature, the revocation password,
// then the availability checks, hashing and issuing; for a lookup the UID.
// One authority and one user store (in a private temporary directory) serve
// the whole run, so a registration that gets through stays registered.
//
// Input: one byte of flags, then the body:
//   bit 0  the path is "/pki/getUIDInfo" (lookup), otherwise
//          "/pki/registerUser";
//   bit 1  the method is "POST", otherwise "GET";
//   bit 2  another path (answered 404).
//
// Invariants: exactly one answer per request; it is JSON text; status 200
// with {"error": text} for refusals, or an issued record ("crt", "eck",
// "ecks", "kdc"); 404 and 405 only for the path and method; nothing throws
// out of the handler.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "keyserver/authority.h"
#include "keyserver/key_service.h"
#include "keyserver/user_store.h"
#include "orvex/exception.h"
#include "orvex/values.h"
#include "pki/public_key_lookup.h"

namespace {

using orvex::cryptobox::PublicKeyLookup;
using namespace orvex::keyserver;

// Must match make_corpus.cpp.
const std::string API_KEY = "fuzz-api-key";

std::string directory() {
  const std::string path = kova_fuzz::scratchPath("keyserver");
  std::filesystem::create_directories(path);
  return path;
}

struct Server {
  Authority authority{directory(), "127.0.0.1", "fuzz-trust"};
  UserStore users{directory()};
};

Server& server() {
  static const std::unique_ptr<Server> fixed(new Server);
  return *fixed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kova_fuzz::quietLog();
  kova_fuzz::Reader input(data, size);
  const std::uint8_t flags = input.byte();
  HttpRequest request;
  request.method = (flags & 2) ? "POST" : "GET";
  request.path = (flags & 4)   ? "/pki/other"
                 : (flags & 1) ? PublicKeyLookup::GET_UID_INFO_PATH
                               : PublicKeyLookup::REGISTER_USER_PATH;
  request.body = input.rest();

  boost::asio::io_context io;
  std::optional<HttpResponse> answer;
  int answers = 0;
  {
    KeyService service(API_KEY, server().authority, server().users, io);
    service.handle(request, [&](HttpResponse response) {
      ++answers;
      answer = std::move(response);
    });
    // A registration that passes its checks is hashed on the service's own
    // threads and finished on the I/O thread.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!answer && std::chrono::steady_clock::now() < give_up) {
      io.restart();
      io.run_for(std::chrono::milliseconds(10));
    }
  }
  kova_fuzz::check(answers == 1, "one answer per request");
  const orvex::Values body = orvex::util::json::decode(answer->body);
  if (flags & 4) {
    kova_fuzz::check(answer->status == 404, "another path is not found");
  } else if (answer->status == 405) {
    kova_fuzz::check(false, "GET and POST are both taken");
  } else if (answer->status == 200 && !body.containsString(PublicKeyLookup::ERROR_KEY)) {
    for (const std::string& member : {PublicKeyLookup::REGISTER_USER_CRT, PublicKeyLookup::EC_KEY,
                                      PublicKeyLookup::EC_KEY_SIGN, PublicKeyLookup::KD_CRT}) {
      kova_fuzz::check(body.containsString(member), "an issued record is complete");
    }
  } else {
    kova_fuzz::check(body.containsString(PublicKeyLookup::ERROR_KEY), "a refusal names its error");
  }
  return 0;
}
