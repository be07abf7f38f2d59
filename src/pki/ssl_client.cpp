#include "pki/ssl_client.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <istream>
#include <optional>

#include "core/secret.h"
#include "orvex/log.h"
#include "pki/openssl_util.h"

namespace orvex::cryptobox {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr const char* LINE_END = "\r\n";
constexpr const char* HEADERS_END = "\r\n\r\n";
constexpr const char* HTTP_VERSION_PREFIX = "HTTP/";
constexpr int HTTP_OK = 200;

void logError(const std::string& text) { Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_UNSPECIFIED, text); }

// "[::1]" as written in URLs names the address ::1.
std::string bareHost(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

bool isIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

bool hasLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The asynchronous chain of one exchange. Every handler runs on the thread
// that runs the I/O context (the caller of SSLClient::get). `finished_` ends
// the chain exactly once: by success, by the first failure or by the
// deadline, after which late completions are ignored.
class SSLClientImpl {
 public:
  // `request` must outlive the exchange; it is written as it stands.
  SSLClientImpl(asio::io_context& io, ssl::context& context, const std::string& host, int port,
                const std::string& request, std::chrono::milliseconds timeout)
      : resolver_(io),
        socket_(io, context),
        request_(request),
        response_(SSLClient::MAX_RESPONSE_SIZE),
        deadline_(io),
        host_(bareHost(host)),
        timeout_(timeout) {
    deadline_.expires_after(timeout_);
    deadline_.async_wait([this](const error_code& ec) { handleTimeout(ec); });
    if (!checkServerName()) return;
    resolver_.async_resolve(host_, std::to_string(port),
                            [this](const error_code& ec, tcp::resolver::results_type results) {
                              handleResolve(ec, std::move(results));
                            });
  }

  // The response body after a successful exchange, otherwise empty.
  std::string body() const {
    if (!succeeded_) return std::string();
    const auto data = response_.data();
    std::string text(asio::buffers_begin(data), asio::buffers_end(data));
    if (contentLength_ && text.size() > *contentLength_) text.resize(*contentLength_);
    return text;
  }

 private:
  // The certificate must be one for a TLS server and name the host we asked
  // for in its subjectAltName: as an IP address for literals, as a DNS name
  // otherwise (sent as SNI too). The subject's CN never counts as a name: a
  // certificate the authority issued to a user carries the user's name there.
  bool checkServerName() {
    SSL* handle = socket_.native_handle();
    openssl::clearErrors();
    X509_VERIFY_PARAM* parameters = SSL_get0_param(handle);
    bool ok = X509_VERIFY_PARAM_set_purpose(parameters, X509_PURPOSE_SSL_SERVER) == 1;
    X509_VERIFY_PARAM_set_hostflags(
        parameters, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (isIpLiteral(host_)) {
      ok = ok && X509_VERIFY_PARAM_set1_ip_asc(parameters, host_.c_str()) == 1;
    } else {
      ok = ok && !host_.empty() && SSL_set1_host(handle, host_.c_str()) == 1 &&
           SSL_set_tlsext_host_name(handle, host_.c_str()) == 1;
    }
    if (!ok)
      fail("Resolve failed: cannot check the server's name \"" + host_ + "\" (" +
           openssl::errorText("invalid host") + ")");
    return ok;
  }

  void handleResolve(const error_code& ec, tcp::resolver::results_type results) {
    if (finished_) return;
    if (ec) return fail("Resolve failed: " + ec.message());
    socket_.set_verify_mode(ssl::verify_peer);
    asio::async_connect(
        socket_.lowest_layer(), results,
        [this](const error_code& error, const tcp::endpoint&) { handleConnect(error); });
  }

  void handleConnect(const error_code& ec) {
    if (finished_) return;
    if (ec) return fail("Connect failed: " + ec.message());
    // The request follows the handshake's last flight at once; Nagle's
    // algorithm would hold it until that flight is acknowledged.
    error_code ignored;
    socket_.lowest_layer().set_option(tcp::no_delay(true), ignored);
    // A program the application starts from now on must not inherit the
    // connection (its copy would keep it open after this client closed it).
    ::fcntl(socket_.lowest_layer().native_handle(), F_SETFD, FD_CLOEXEC);
    socket_.async_handshake(ssl::stream_base::client,
                            [this](const error_code& error) { handleHandshake(error); });
  }

  void handleHandshake(const error_code& ec) {
    if (finished_) return;
    if (ec) {
      std::string text = "Handshake failed: " + ec.message();
      const long verdict = SSL_get_verify_result(socket_.native_handle());
      if (verdict != X509_V_OK) {
        text += std::string(" (certificate: ") + X509_verify_cert_error_string(verdict) + ")";
      }
      return fail(text);
    }
    asio::async_write(
        socket_, asio::buffer(request_),
        [this](const error_code& error, std::size_t) { handleWriteRequest(error); });
  }

  void handleWriteRequest(const error_code& ec) {
    if (finished_) return;
    if (ec) return fail("Write request failed: " + ec.message());
    asio::async_read_until(
        socket_, response_, LINE_END,
        [this](const error_code& error, std::size_t) { handleReadStatusLine(error); });
  }

  void handleReadStatusLine(const error_code& ec) {
    if (finished_) return;
    if (ec) return fail(readError(ec));
    std::istream in(&response_);
    std::string version;
    unsigned int status = 0;
    in >> version >> status;
    std::string reason;
    std::getline(in, reason);
    if (!in || version.rfind(HTTP_VERSION_PREFIX, 0) != 0) return fail("Invalid response.");
    if (status != HTTP_OK) {
      return fail("Response returned with status code " + std::to_string(status) + ".");
    }
    asio::async_read_until(
        socket_, response_, HEADERS_END,
        [this](const error_code& error, std::size_t) { handleReadHeaders(error); });
  }

  void handleReadHeaders(const error_code& ec) {
    if (finished_) return;
    if (ec) return fail(readError(ec));
    std::istream in(&response_);
    std::string line;
    while (std::getline(in, line) && line != "\r") {
      Log::log(LOG_LEVEL_VERBOSE, LOG_CONTEXT_UNSPECIFIED, line);
      if (!readHeader(line)) return fail("Invalid response.");
    }
    readContent();
  }

  // Notes the headers that decide where the body ends; false for a header
  // that makes the body unreadable to us.
  bool readHeader(const std::string& line) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) return true;
    const std::string name = lowerCase(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t\r");
    value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
    if (name == "transfer-encoding") return lowerCase(value) == "identity";
    if (name != "content-length") return true;
    if (value.empty() || value.size() > 18 ||
        value.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    const std::size_t length = std::stoull(value);
    if (contentLength_ && *contentLength_ != length) return false;
    contentLength_ = length;
    return true;
  }

  void readContent() {
    if (contentLength_ && response_.size() >= *contentLength_) return succeed();
    if (response_.size() >= response_.max_size()) return fail("Error: response too large");
    asio::async_read(socket_, response_, asio::transfer_at_least(1),
                     [this](const error_code& error, std::size_t) { handleReadContent(error); });
  }

  void handleReadContent(const error_code& ec) {
    if (finished_) return;
    if (ec == asio::error::eof) {
      // Without a length, the end of the stream is the end of the body.
      if (contentLength_ && response_.size() < *contentLength_) {
        return fail("Error: response shorter than its Content-length");
      }
      return succeed();
    }
    if (ec) return fail(readError(ec));
    readContent();
  }

  void handleTimeout(const error_code& ec) {
    if (ec == asio::error::operation_aborted || finished_) return;
    fail("Error: no complete answer from " + host_ + " within " + std::to_string(timeout_.count()) +
         " ms");
  }

  std::string readError(const error_code& ec) const {
    if (ec == asio::error::not_found) return "Error: response too large";
    return "Error: " + ec.message();
  }

  void succeed() {
    succeeded_ = true;
    end();
  }

  void fail(const std::string& text) {
    logError(text);
    failure_ = text;
    end();
  }

  void end() {
    finished_ = true;
    deadline_.cancel();
    resolver_.cancel();
    error_code ignored;
    socket_.lowest_layer().close(ignored);
  }

  tcp::resolver resolver_;
  ssl::stream<tcp::socket> socket_;
  const std::string& request_;
  asio::streambuf response_;
  asio::steady_timer deadline_;
  const std::string host_;
  const std::chrono::milliseconds timeout_;
  std::optional<std::size_t> contentLength_;
  bool finished_ = false;
  bool succeeded_ = false;

 public:
  // What ended a failed exchange, in words; empty after a success.
  const std::string& failure() const { return failure_; }

 private:
  std::string failure_;
};

void configureTrust(ssl::context& context, const SSLClientOptions& options) {
  SSL_CTX* handle = context.native_handle();
  if (SSL_CTX_set_min_proto_version(handle, TLS1_2_VERSION) != 1) {
    openssl::fail<std::runtime_error>("Cannot set the TLS version");
  }
  if (options.use_system_roots) {
    error_code ec;
    context.set_default_verify_paths(ec);
    if (ec) logError("Cannot load the system's root certificates: " + ec.message());
  }
  X509_STORE* store = SSL_CTX_get_cert_store(handle);
  for (const std::string& der : options.trusted_certificates) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    openssl::X509Ptr certificate(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
    if (!certificate || X509_STORE_add_cert(store, certificate.get()) != 1) {
      logError("Ignoring a trusted certificate that cannot be loaded: " + openssl::errorText());
    }
  }
  // OpenSSL decodes a certificate's extensions (key identifiers, usages) the
  // first time a verification looks at it and keeps them in the certificate;
  // later verifications see that through a lock-free flag. The store's
  // certificates are shared by the connections of every thread: decode them
  // here, before the context is shared, so that verifications only ever read
  // them (and ThreadSanitizer, which cannot see OpenSSL's atomics, has no
  // first decoding on one thread racing a read on another to report).
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (certificate != nullptr) X509_check_purpose(certificate, -1, 0);
  }
  openssl::clearErrors();
}

}  // namespace

std::string SSLClient::composeRequest(const std::string& host, int port, const std::string& path,
                                      const std::string& contentType, const std::string& body) {
  std::string authority = host;
  if (isIpLiteral(bareHost(host)) && bareHost(host).find(':') != std::string::npos) {
    authority = "[" + bareHost(host) + "]";
  }
  std::string request;
  // One allocation: a text that grows moves, and the old copy would keep the
  // body's secrets.
  request.reserve(160 + authority.size() + path.size() + contentType.size() + body.size());
  request += "GET " + path + " HTTP/1.1" + LINE_END;
  request += "Host: " + authority + ":" + std::to_string(port) + LINE_END;
  request += "Content-type: " + contentType + "; charset=UTF-8" + LINE_END;
  request += "Content-length: " + std::to_string(body.size()) + LINE_END;
  request += std::string("Connection: close") + LINE_END;
  request += LINE_END;
  request += body;
  return request;
}

class SSLClient::Context {
 public:
  explicit Context(const SSLClientOptions& options) : context(ssl::context::tls_client) {
    configureTrust(context, options);
  }
  // Only read once configured: OpenSSL lets connections of several threads
  // share it then.
  ssl::context context;
};

SSLClient::SSLClient(const SSLClientOptions& options)
    : context_(std::make_unique<Context>(options)), timeout_(options.timeout) {}

SSLClient::~SSLClient() = default;

std::string SSLClient::exchange(const std::string& host, int port, const std::string& path,
                                const std::string& contentType, const std::string& body) const {
  std::string failure;
  return exchange(host, port, path, contentType, body, failure);
}

std::string SSLClient::exchange(const std::string& host, int port, const std::string& path,
                                const std::string& contentType, const std::string& body,
                                std::string& failure) const {
  failure.clear();
  const auto failed = [&](const std::string& text) {
    logError(text);
    failure = text;
    return std::string();
  };
  if (hasLineBreak(host) || hasLineBreak(path) || hasLineBreak(contentType) || path.empty() ||
      path.front() != '/') {
    return failed("Invalid request.");
  }
  if (port < 0 || port > 65535) return failed("Connect failed: invalid port " + std::to_string(port));
  try {
    asio::io_context io;
    // The body may carry an API key or a password.
    std::string request = composeRequest(host, port, path, contentType, body);
    const util::WipeOnExit<std::string> wipe_request(request);
    SSLClientImpl exchange(io, context_->context, host, port, request, timeout_);
    io.run();
    failure = exchange.failure();
    return exchange.body();
  } catch (const std::exception& e) {
    return failed(std::string("Error: ") + e.what());
  }
}

std::string SSLClient::get(const std::string& host, int port, const std::string& path,
                           const std::string& contentType, const std::string& body,
                           const SSLClientOptions& options) {
  std::unique_ptr<SSLClient> client;
  try {
    client = std::make_unique<SSLClient>(options);
  } catch (const std::exception& e) {
    logError(std::string("Error: ") + e.what());
    return std::string();
  }
  return client->exchange(host, port, path, contentType, body);
}

}  // namespace orvex::cryptobox
