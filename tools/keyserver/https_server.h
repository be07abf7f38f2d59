#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvex::keyserver {

// One HTTP request as the server hands it to its handler.
struct HttpRequest {
  std::string method;
  std::string path;
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::string body;  // JSON text
};

// A request line and headers, checked, with the body length they announce.
struct HttpRequestHead {
  HttpRequest request;  // method and path; the body is read after the head
  std::size_t content_length = 0;
};

// Parses a request head as the server reads it: everything before the blank
// line that ends it. A malformed head gives no value and sets `error` to the
// 4xx response the server answers with. Pure: no I/O.
std::optional<HttpRequestHead> parseRequestHead(const std::string& head, HttpResponse& error);

// A small HTTPS/1.1 server: one request per connection, answered and closed.
// Everything runs on the thread(s) running the I/O context. Requests with a
// malformed request line or headers, a missing Host header, a chunked body
// or sizes over the limits are answered with a 4xx status and closed; a
// client that stalls is dropped when the per-connection time limit ends.
class HttpsServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  static constexpr std::size_t MAX_HEADER_BYTES = 16 * 1024;
  static constexpr std::size_t MAX_BODY_BYTES = 64 * 1024;
  static constexpr std::size_t MAX_CONNECTIONS = 64;
  static constexpr std::chrono::seconds CONNECTION_TIME_LIMIT{15};

  // Listens on `endpoint` (port 0: any free port). Throws
  // boost::system::system_error when it cannot bind.
  HttpsServer(boost::asio::io_context& io, boost::asio::ssl::context& tls,
              const boost::asio::ip::tcp::endpoint& endpoint, Handler handler);

  unsigned short port() const;

  // Stops accepting; connections in progress end on their own.
  void stop();

 private:
  class Connection;
  // What connections share with the server; they may outlive it while the
  // I/O context drops their pending handlers.
  struct Shared {
    Handler handler;
    std::size_t open_connections = 0;  // I/O thread only
  };
  void accept();

  boost::asio::ssl::context& tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  std::shared_ptr<Shared> shared_;
  bool stopped_ = false;
};

}  // namespace orvex::keyserver
