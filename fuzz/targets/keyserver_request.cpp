// The key server's reading of an HTTP request head (parseRequestHead): the
// request line, the headers, the Host and Content-Length rules.
//
// Input: the head as the server hands it to the parser (without the blank
// line that ends it; the server reads at most MAX_HEADER_BYTES of it).
// Invariants: nothing throws; a refusal carries a 4xx status and a JSON
// error body; an accepted head has a token method, a path starting with
// "/", and a body length within what a Content-Length of nine digits can say.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "keyserver/https_server.h"
#include "orvex/exception.h"
#include "orvex/values.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kova_fuzz::quietLog();
  const std::string head = kova_fuzz::text(data, size);
  orvex::keyserver::HttpResponse error;
  const auto parsed = orvex::keyserver::parseRequestHead(head, error);
  if (!parsed) {
    kova_fuzz::check(error.status >= 400 && error.status < 500, "a refusal is a 4xx answer");
    const orvex::Values body = orvex::util::json::decode(error.body);
    kova_fuzz::check(body.containsString("error"), "a refusal names its error");
    return 0;
  }
  kova_fuzz::check(!parsed->request.method.empty(), "a method");
  kova_fuzz::check(!parsed->request.path.empty() && parsed->request.path.front() == '/',
                   "a path from the root");
  kova_fuzz::check(parsed->request.body.empty(), "the head carries no body");
  kova_fuzz::check(parsed->contentLength <= 999999999u, "at most nine digits of length");
  return 0;
}
