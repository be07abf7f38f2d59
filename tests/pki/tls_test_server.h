#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_pki.h"

namespace kova_test {

// An authority, a server certificate it issued for IP 127.0.0.1 and DNS
// localhost, one it issued for another name only, and a self-signed
// certificate for 127.0.0.1 (elliptic-curve keys, quick to make). Two more
// from the authority that name the host but must not serve it: one only in
// its subject's CN, one for TLS clients only.
struct TlsTestCertificates {
  TlsTestCertificates();

  TestCert ca;
  TestCert server;      // 127.0.0.1 + localhost, serverAuth, issued by ca
  TestCert otherName;   // only DNS other.invalid, issued by ca
  TestCert selfSigned;  // 127.0.0.1, self-signed
  TestCert nameInSubjectOnly;  // CN=localhost, no subjectAltName, issued by ca
  TestCert clientOnly;         // 127.0.0.1 + localhost, clientAuth only, issued by ca
};

// A TLS server on 127.0.0.1 with an ephemeral port, running on its own
// thread until dropped. Each connection: handshake, read one request (headers
// and Content-length body), then send each reply chunk as its own write and
// close the TLS session. Silent mode accepts TCP connections and never reads
// or writes.
class TlsTestServer {
 public:
  struct Behaviour {
    std::vector<std::string> chunks;
    bool silent = false;
  };

  TlsTestServer(const std::string& certificate_pem, const std::string& key_pem,
                Behaviour behaviour);
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;
  ~TlsTestServer();

  unsigned short port() const { return port_; }
  // The last complete request received.
  std::string lastRequest() const;

 private:
  void accept();
  void serve(std::shared_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> stream);

  boost::asio::io_context io_;
  boost::asio::ssl::context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  Behaviour behaviour_;
  unsigned short port_ = 0;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> held_;  // io thread only
  mutable std::mutex mutex_;
  std::string last_request_;  // guarded by mutex_
  std::thread thread_;
};

// An HTTP response with status 200, the body and (when asked) its length.
std::string okResponse(const std::string& body, bool with_length = true);

}  // namespace kova_test
