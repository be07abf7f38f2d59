#include "https_server.h"

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <iostream>
#include <optional>
#include <sstream>

#include "core/secret.h"
#include "orvex/values.h"

namespace orvex::keyserver {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr const char* LINE_END = "\r\n";
constexpr const char* HEADERS_END = "\r\n\r\n";
constexpr std::chrono::milliseconds ACCEPT_RETRY{100};
// Most input that is read and dropped around a refusal (an oversized head
// or body), and how long: closing with unread input resets the link, and
// the client may lose the answer.
constexpr std::size_t MAX_DISCARDED_BYTES = 1024 * 1024;
constexpr std::chrono::milliseconds LINGER{250};
constexpr std::chrono::seconds DRAIN_TIME_LIMIT{2};

constexpr int HTTP_BAD_REQUEST = 400;
constexpr int HTTP_PAYLOAD_TOO_LARGE = 413;
constexpr int HTTP_HEADERS_TOO_LARGE = 431;
constexpr int HTTP_INTERNAL_ERROR = 500;

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Internal Server Error";
  }
}

HttpResponse errorResponse(int status, const std::string& text) {
  return {status, util::json::encode(Values::init("error", text))};
}

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool isToken(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 &&
        std::string("!#$%&'*+-.^_`|~").find(c) == std::string::npos) {
      return false;
    }
  }
  return true;
}

using RequestHead = HttpRequestHead;

// Parses the head (without the final blank line). On a malformed head sets
// `error` to the response to give.
std::optional<RequestHead> parseHead(const std::string& head, HttpResponse& error) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at <= head.size()) {
    const auto end = head.find(LINE_END, at);
    lines.push_back(head.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 2;
  }
  RequestHead parsed;
  std::istringstream lineIn(lines.front());
  std::string version, rest;
  lineIn >> parsed.request.method >> parsed.request.path >> version;
  std::getline(lineIn, rest);
  if (!isToken(parsed.request.method) || parsed.request.path.empty() ||
      parsed.request.path.front() != '/' || (version != "HTTP/1.1" && version != "HTTP/1.0") ||
      !rest.empty() || lines.front().find_first_of("\t\r\n") != std::string::npos) {
    error = errorResponse(HTTP_BAD_REQUEST, "Malformed request line.");
    return std::nullopt;
  }
  std::optional<std::size_t> length;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    const std::string name =
        colon == std::string::npos ? std::string() : lowerCase(lines[i].substr(0, colon));
    if (!isToken(name) || lines[i].find_first_of("\r\n") != std::string::npos) {
      error = errorResponse(HTTP_BAD_REQUEST, "Malformed header.");
      return std::nullopt;
    }
    const std::string value = trim(lines[i].substr(colon + 1));
    // Host is not required: one request per connection to one service, and
    // clients built to the design send none.
    if (name == "transfer-encoding") {
      error = errorResponse(HTTP_BAD_REQUEST, "Transfer-Encoding is not supported.");
      return std::nullopt;
    } else if (name == "content-length") {
      if (value.empty() || value.size() > 9 ||
          value.find_first_not_of("0123456789") != std::string::npos ||
          (length && *length != std::stoul(value))) {
        error = errorResponse(HTTP_BAD_REQUEST, "Malformed Content-length.");
        return std::nullopt;
      }
      length = std::stoul(value);
    }
  }
  parsed.contentLength = length.value_or(0);
  return parsed;
}

}  // namespace

// One client: handshake, one request, one response, close. Holds itself
// alive through the handlers it has outstanding; the deadline closes the
// socket, which ends whatever is pending.
class HttpsServer::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, ssl::context& tls, std::shared_ptr<Shared> shared)
      : stream_(std::move(socket), tls),
        deadline_(stream_.get_executor()),
        shared_(std::move(shared)) {
    ++shared_->openConnections;
    input_.reserve(INITIAL_INPUT_BYTES);
  }
  ~Connection() {
    --shared_->openConnections;
    stopWaiting();
    // The request may carry an API key and a password.
    util::wipe(input_);
    util::wipe(request_.body);
  }

  void start() {
    waiting_ = shared_->waiting.insert(shared_->waiting.end(), weak_from_this());
    isWaiting_ = true;
    limit(REQUEST_TIME_LIMIT);
    stream_.async_handshake(ssl::stream_base::server,
                            [self = shared_from_this()](const error_code& ec) {
                              if (ec) return self->close();
                              self->readHead();
                            });
  }

  void close() {
    deadline_.cancel();
    stopWaiting();
    error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

 private:
  static constexpr std::size_t MAX_INPUT_BYTES = MAX_HEADER_BYTES + MAX_BODY_BYTES;
  // Enough for the requests of the library's client, so that the buffer
  // holding them (and their secrets) is not moved while it fills.
  static constexpr std::size_t INITIAL_INPUT_BYTES = 8 * 1024;

  // Closes the connection when `time` has passed (replacing an earlier limit).
  void limit(std::chrono::steady_clock::duration time) {
    deadline_.expires_after(time);
    deadline_.async_wait([weak = weak_from_this()](const error_code& ec) {
      if (ec == asio::error::operation_aborted) return;
      if (auto self = weak.lock()) self->close();
    });
  }

  // The request is in: the connection no longer gives way to new ones.
  void stopWaiting() {
    if (!isWaiting_) return;
    shared_->waiting.erase(waiting_);
    isWaiting_ = false;
  }

  void readHead() {
    asio::async_read_until(stream_, asio::dynamic_buffer(input_, MAX_INPUT_BYTES), HEADERS_END,
                           [self = shared_from_this()](const error_code& ec, std::size_t headSize) {
                             self->onHead(ec, headSize);
                           });
  }

  void onHead(const error_code& ec, std::size_t headSize) {
    // The rest of an oversized head is still on its way: drained after the
    // answer, or closing would reset the link and lose the answer.
    if (ec == asio::error::not_found)
      return respond(errorResponse(HTTP_HEADERS_TOO_LARGE, "Request header too large."), true);
    if (ec) return close();
    if (headSize > MAX_HEADER_BYTES)
      return respond(errorResponse(HTTP_HEADERS_TOO_LARGE, "Request header too large."), true);
    const std::string head = input_.substr(0, headSize - 4);
    input_.erase(0, headSize);
    HttpResponse error;
    auto parsed = parseHead(head, error);
    if (!parsed) return respond(error, true);
    request_ = std::move(parsed->request);
    contentLength_ = parsed->contentLength;
    const std::size_t missing = contentLength_ > input_.size() ? contentLength_ - input_.size() : 0;
    if (contentLength_ > MAX_BODY_BYTES) return refuseBody(missing);
    asio::async_read(stream_, asio::dynamic_buffer(input_, MAX_INPUT_BYTES),
                     asio::transfer_exactly(missing),
                     [self = shared_from_this()](const error_code& error_code, std::size_t) {
                       self->onBody(error_code);
                     });
  }

  void onBody(const error_code& ec) {
    if (ec) return close();
    request_.body.assign(input_, 0, contentLength_);
    util::wipe(input_);
    input_.clear();
    stopWaiting();
    limit(RESPONSE_TIME_LIMIT);
    HttpsServer::Respond respond = [self = shared_from_this()](HttpResponse response) {
      const auto executor = self->stream_.get_executor();
      asio::post(executor, [self, response = std::move(response)] { self->respond(response); });
    };
    try {
      shared_->handler(std::move(request_), respond);
    } catch (const std::exception& e) {
      std::cerr << "kova-keyserver: request failed: " << e.what() << std::endl;
      respond(errorResponse(HTTP_INTERNAL_ERROR, "Internal error."));
    }
  }

  // Refuses an oversized body. The body is read and dropped first (up to a
  // limit): closing a link with unread input resets it, which can destroy
  // the answer before the client has read it.
  void refuseBody(std::size_t unread) {
    const HttpResponse refusal = errorResponse(HTTP_PAYLOAD_TOO_LARGE, "Request body too large.");
    if (unread > MAX_DISCARDED_BYTES) return respond(refusal, true);
    discardInput(unread, refusal);
  }

  void discardInput(std::size_t left, const HttpResponse& refusal) {
    if (left == 0) return respond(refusal);
    stream_.async_read_some(
        asio::buffer(scratch_.data(), std::min(left, scratch_.size())),
        [self = shared_from_this(), left, refusal](const error_code& ec, std::size_t n) {
          if (ec) return self->close();
          self->discardInput(left - n, refusal);
        });
  }

  // Sends the answer, once. With `drain`, input the client may still be
  // sending is read and dropped until it pauses (see drain()); otherwise the
  // TLS session is shut down.
  void respond(const HttpResponse& response, bool drain = false) {
    if (responding_) return;
    responding_ = true;
    stopWaiting();
    if (drain) limit(RESPONSE_TIME_LIMIT);
    response_ = "HTTP/1.1 " + std::to_string(response.status) + " " +
                reasonPhrase(response.status) + LINE_END + "Content-Type: application/json" +
                LINE_END + "Content-Length: " + std::to_string(response.body.size()) + LINE_END +
                "Connection: close" + LINE_END + LINE_END + response.body;
    asio::async_write(stream_, asio::buffer(response_),
                      [self = shared_from_this(), drain](const error_code& ec, std::size_t) {
                        if (ec) return self->close();
                        if (drain) {
                          self->drainUntil_ = std::chrono::steady_clock::now() + DRAIN_TIME_LIMIT;
                          return self->drain(MAX_DISCARDED_BYTES);
                        }
                        self->stream_.async_shutdown([self](const error_code&) { self->close(); });
                      });
  }

  // Reads and drops input until the client has sent nothing for LINGER
  // (it then waits for the answer it already has), `left` bytes are gone or
  // the time is up; then closes with nothing unread, so the answer arrives.
  void drain(std::size_t left) {
    if (left == 0 || std::chrono::steady_clock::now() >= drainUntil_) return close();
    limit(LINGER);
    stream_.async_read_some(asio::buffer(scratch_.data(), std::min(left, scratch_.size())),
                            [self = shared_from_this(), left](const error_code& ec, std::size_t n) {
                              if (ec) return self->close();
                              self->drain(left - std::min(left, n));
                            });
  }

  ssl::stream<tcp::socket> stream_;
  asio::steady_timer deadline_;
  std::shared_ptr<Shared> shared_;
  std::list<std::weak_ptr<Connection>>::iterator waiting_;
  bool isWaiting_ = false;
  std::string input_;
  HttpRequest request_;
  std::size_t contentLength_ = 0;
  bool responding_ = false;
  std::string response_;
  std::chrono::steady_clock::time_point drainUntil_;
  std::array<char, 16 * 1024> scratch_{};
};

std::optional<HttpRequestHead> parseRequestHead(const std::string& head, HttpResponse& error) {
  return parseHead(head, error);
}

HttpsServer::HttpsServer(asio::io_context& io, ssl::context& tls, const tcp::endpoint& endpoint,
                         Handler handler)
    : tls_(tls), acceptor_(io), retry_(io), shared_(std::make_shared<Shared>()) {
  shared_->handler = std::move(handler);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  accept();
}

unsigned short HttpsServer::port() const { return acceptor_.local_endpoint().port(); }

void HttpsServer::stop() {
  stopped_ = true;
  retry_.cancel();
  error_code ignored;
  acceptor_.close(ignored);
}

void HttpsServer::accept() {
  acceptor_.async_accept([this](const error_code& ec, tcp::socket socket) {
    if (stopped_ || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning.
      std::cerr << "kova-keyserver: accept failed: " << ec.message() << std::endl;
      retry_.expires_after(ACCEPT_RETRY);
      retry_.async_wait([this](const error_code& error) {
        if (!error && !stopped_) accept();
      });
      return;
    }
    if (shared_->openConnections >= MAX_CONNECTIONS) {
      // Room for the newcomer: the oldest connection still waiting for its
      // request goes (an idle one, most likely). Without one, it is refused.
      if (shared_->waiting.empty()) {
        error_code ignored;
        socket.close(ignored);
        return accept();
      }
      if (auto oldest = shared_->waiting.front().lock()) oldest->close();
    }
    // The answer and the TLS close that follows it are two small writes:
    // with Nagle's algorithm the second waits for the client's delayed
    // acknowledgement of the first, some 40 ms on every request.
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Connection>(std::move(socket), tls_, shared_)->start();
    accept();
  });
}

}  // namespace orvex::keyserver
