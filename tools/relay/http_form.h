#pragma once

#include <cstddef>
#include <string>

namespace orvex::relay {

// The one-shot HTTP form on the relay's port: "GET /packet/<signed
// packet>?format=packet HTTP/1.1", a Host header and a blank line. The
// signed packet is carried as it is, line feeds included, so the request
// line ends at the first CR LF, not at the first LF. Several requests may
// follow each other on one link.
struct HttpRequest {
  std::string method;
  std::string target;   // as written, e.g. "/packet/1...?format=packet"
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
};

class HttpRequestReader {
 public:
  // A header block larger than this is refused: a signed packet never
  // exceeds 65,535 characters.
  static constexpr std::size_t MAX_REQUEST_BYTES = 72 * 1024;
  enum class Status { kNeedMore, kRequest, kBroken };

  void append(const char* data, std::size_t size);
  // Takes the next complete request. kBroken (and from then on always
  // kBroken) for an oversize or malformed header block.
  Status next(HttpRequest& request);

 private:
  std::string buffer_;
  bool broken_ = false;
};

// Path prefix and query of the packet request.
inline constexpr const char* HTTP_PACKET_PATH = "/packet/";

// The packet carried by a request target "/packet/<packet>[?query]"; false
// when the target has another form.
bool packetFromTarget(const std::string& target, std::string& packet);

// A complete response with a Content-Length header; with `close`, it also
// says "Connection: close".
std::string renderHttpResponse(int status, const std::string& reason, const std::string& body,
                               bool close);

}  // namespace orvex::relay
