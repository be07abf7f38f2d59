#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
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
  std::size_t contentLength = 0;
};

// Parses a request head as the server reads it: everything before the blank
// line that ends it. A malformed head gives no value and sets `error` to the
// 4xx response the server answers with. Pure: no I/O.
std::optional<HttpRequestHead> parseRequestHead(const std::string& head, HttpResponse& error);

// A small HTTPS/1.1 server: one request per connection, answered and closed.
// Connections live on the thread running the I/O context. Requests with a
// malformed request line or headers, a chunked body or sizes over the limits
// are answered with a 4xx status and closed; a Host header is not required.
//
// No client can hold the server: the TLS handshake and the request together
// must arrive within REQUEST_TIME_LIMIT, the answer must be taken within
// RESPONSE_TIME_LIMIT, and when MAX_CONNECTIONS are open a new connection
// takes the place of the oldest one still waiting for its request.
class HttpsServer {
 public:
  // Hands the response back; callable once, from any thread.
  using Respond = std::function<void(HttpResponse)>;
  // Called on the I/O thread. It must not block: work that takes long runs
  // elsewhere and calls `respond` when done. An exception it throws is
  // answered with status 500.
  using Handler = std::function<void(HttpRequest request, Respond respond)>;

  static constexpr std::size_t MAX_HEADER_BYTES = 16 * 1024;
  static constexpr std::size_t MAX_BODY_BYTES = 64 * 1024;
  static constexpr std::size_t MAX_CONNECTIONS = 512;
  static constexpr std::chrono::seconds REQUEST_TIME_LIMIT{5};
  static constexpr std::chrono::seconds RESPONSE_TIME_LIMIT{10};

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
  // I/O context drops their pending handlers. I/O thread only.
  struct Shared {
    Handler handler;
    std::size_t openConnections = 0;
    // Connections still waiting for their request, oldest first.
    std::list<std::weak_ptr<Connection>> waiting;
  };
  void accept();

  boost::asio::ssl::context& tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  std::shared_ptr<Shared> shared_;
  bool stopped_ = false;
};

}  // namespace orvex::keyserver
