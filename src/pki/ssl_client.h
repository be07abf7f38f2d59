#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace orvex::cryptobox {

// How an HTTPS exchange decides whom to trust and how long it may take.
struct SSLClientOptions {
  // DER certificates the server's chain may end in (the key server's
  // authority, as read from the trust store).
  std::vector<std::string> trusted_certificates;
  // Whether the operating system's root certificates are trusted as well.
  bool use_system_roots = true;
  // Upper bound for the whole exchange: resolve, connect, handshake, write
  // and read together. When it is reached the exchange fails.
  std::chrono::milliseconds timeout{30000};
};

// HTTPS exchanges with the key server: each a fresh TLS connection, one
// request, the response read until the server has sent all of it. The TLS
// context, with its trust store (the operating system's roots are a parse
// of a few hundred certificates), is built once per client and shared by
// its exchanges.
//
// The server's certificate must chain to one of the trusted certificates (or
// a system root), must be fit for a TLS server (an extended key usage, when
// present, includes serverAuth) and must name `host` in its subjectAltName:
// as an IP address when host is an IP literal, otherwise as a DNS name (also
// sent as SNI). The subject's common name is never taken as a host name.
class SSLClient {
 public:
  // Largest response (status line, headers and body) that is accepted.
  static constexpr std::size_t MAX_RESPONSE_SIZE = 4 * 1024 * 1024;

  // Builds the TLS context. Throws std::runtime_error when OpenSSL cannot
  // make one; trusted certificates that cannot be loaded are logged and left
  // out.
  explicit SSLClient(const SSLClientOptions& options = {});
  SSLClient(const SSLClient&) = delete;
  SSLClient& operator=(const SSLClient&) = delete;
  ~SSLClient();

  // Sends "GET <path>" with the body and returns the response body after a
  // 200 status. Never throws for transport or protocol failures: resolve,
  // connect, handshake (including a certificate that is not trusted or does
  // not name host), write, read, a status other than 200, a malformed or
  // oversized response and the time limit are logged (level 5) and give the
  // empty string. Runs entirely on the calling thread; calls may run on
  // several threads at once.
  std::string exchange(const std::string& host, int port, const std::string& path,
                       const std::string& contentType, const std::string& body) const;
  // As above; a failure also leaves its cause in words in `failure`
  // ("Connect failed: Connection refused", "Handshake failed: ...", "Timed
  // out ..."), which is empty after a success.
  std::string exchange(const std::string& host, int port, const std::string& path,
                       const std::string& contentType, const std::string& body,
                       std::string& failure) const;

  // One exchange with a client of its own (a context built for this call).
  static std::string get(const std::string& host, int port, const std::string& path,
                         const std::string& contentType, const std::string& body,
                         const SSLClientOptions& options = {});

  // The request text an exchange sends.
  static std::string composeRequest(const std::string& host, int port, const std::string& path,
                                    const std::string& contentType, const std::string& body);

 private:
  class Context;
  std::unique_ptr<Context> context_;
  std::chrono::milliseconds timeout_;
};

}  // namespace orvex::cryptobox
