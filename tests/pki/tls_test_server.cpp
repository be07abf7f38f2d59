/*
 * Implements the loopback TLS server and the certificate set behind the SSLClient tests. The
 * constructor binds an ephemeral port, queues the first accept and runs the io_context on its own
 * thread. Each accepted connection goes to serve, which either parks the socket (silent mode) or
 * starts a Session. A Session chains handshake, header read, body read and chunk writes through
 * callbacks that each hold a shared_ptr to it, so it lives until its last callback ends.
 * last_request_ is written on the io thread and read on the test thread, always under mutex_.
 */
#include "pki/tls_test_server.h"

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <stdexcept>

namespace kova_test {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Stream = ssl::stream<tcp::socket>;

// One connection: read a request, answer with the chunks, close.
struct Session : std::enable_shared_from_this<Session> {
  Session(std::shared_ptr<Stream> s, std::vector<std::string> c,
          std::function<void(const std::string&)> r)
      : stream(std::move(s)), chunks(std::move(c)), record(std::move(r)) {}

  // Any error in a step returns without queuing the next one; the last shared_ptr is then released
  // and the connection dropped.
  void start() {
    auto self = shared_from_this();
    stream->async_handshake(ssl::stream_base::server, [self](const boost::system::error_code& ec) {
      if (!ec) self->readHeaders();
    });
  }

  void readHeaders() {
    auto self = shared_from_this();
    // async_read_until may read past the blank line, so body bytes that arrived with the headers
    // are counted as already had; e.g. Content-length 2 with both bytes in the buffer gives
    // missing 0 and an immediately complete read.
    asio::async_read_until(
        *stream, buffer, "\r\n\r\n",
        [self](const boost::system::error_code& ec, std::size_t header_size) {
          if (ec) return;
          const auto data = self->buffer.data();
          const std::string head(asio::buffers_begin(data),
                                 asio::buffers_begin(data) + static_cast<long>(header_size));
          std::size_t length = 0;
          // Matches the exact spelling "Content-length: " (16 characters, hence the offset);
          // without it the request is taken as having no body.
          const auto at = head.find("Content-length: ");
          if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
          const std::size_t have = self->buffer.size() - header_size;
          const std::size_t missing = length > have ? length - have : 0;
          asio::async_read(
              *self->stream, self->buffer, asio::transfer_exactly(missing),
              [self](const boost::system::error_code& error, std::size_t) {
                if (error) return;
                const auto all = self->buffer.data();
                // Records headers and body together, the whole buffer.
                self->record(std::string(asio::buffers_begin(all), asio::buffers_end(all)));
                self->writeNext(0);
              });
        });
  }

  // Each chunk is its own async_write, and the next starts only from the previous one's
  // completion, keeping order; after the last, a TLS shutdown closes the session.
  void writeNext(std::size_t index) {
    auto self = shared_from_this();
    if (index == chunks.size()) {
      stream->async_shutdown([self](const boost::system::error_code&) {});
      return;
    }
    asio::async_write(*stream, asio::buffer(chunks[index]),
                      [self, index](const boost::system::error_code& ec, std::size_t) {
                        if (!ec) self->writeNext(index + 1);
                      });
  }

  std::shared_ptr<Stream> stream;
  std::vector<std::string> chunks;
  std::function<void(const std::string&)> record;
  asio::streambuf buffer;
};

}  // namespace

// One spec is reused and changed between issues: clientOnly keeps the server's names but
// clientAuth, nameInSubjectOnly drops usage and subjectAltName, and selfSigned likewise has no
// extended usage.
TlsTestCertificates::TlsTestCertificates() {
  CertSpec authority;
  authority.commonName = "Test CA";
  authority.ca = true;
  authority.keyKind = KeyKind::EcP256;
  ca = makeSelfSigned(authority);
  CertSpec spec;
  spec.keyKind = KeyKind::EcP256;
  spec.commonName = "server";
  spec.subjectAltName = "IP:127.0.0.1,DNS:localhost";
  spec.extendedKeyUsage = "serverAuth";
  server = issueCert(ca, spec);
  spec.extendedKeyUsage = "clientAuth";
  clientOnly = issueCert(ca, spec);
  spec.extendedKeyUsage.clear();
  spec.commonName = "localhost";
  spec.subjectAltName.clear();
  nameInSubjectOnly = issueCert(ca, spec);
  spec.commonName = "other";
  spec.subjectAltName = "DNS:other.invalid";
  otherName = issueCert(ca, spec);
  spec.commonName = "127.0.0.1";
  spec.subjectAltName = "IP:127.0.0.1";
  selfSigned = makeSelfSigned(spec);
}

TlsTestServer::TlsTestServer(const std::string& certificate_pem, const std::string& key_pem,
                             Behaviour behaviour)
    : context_(ssl::context::tls_server),
      acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      behaviour_(std::move(behaviour)) {
  context_.use_certificate_chain(asio::buffer(certificate_pem));
  context_.use_private_key(asio::buffer(key_pem), ssl::context::pem);
  // The port is read back only after binding port 0, which gave the chosen one.
  port_ = acceptor_.local_endpoint().port();
  // The accept is queued before the thread starts so that io_.run has work and does not return at
  // once.
  accept();
  thread_ = std::thread([this] { io_.run(); });
}

TlsTestServer::~TlsTestServer() {
  // Stopping makes run return so join can finish; unfinished sessions are abandoned.
  io_.stop();
  thread_.join();
}

std::string TlsTestServer::lastRequest() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return last_request_;
}

void TlsTestServer::accept() {
  // Each connection gets a fresh stream; after serving, accept re-arms itself, and the loop ends
  // at the first error.
  auto stream = std::make_shared<Stream>(io_, context_);
  acceptor_.async_accept(stream->lowest_layer(),
                         [this, stream](const boost::system::error_code& ec) {
                           if (ec) return;
                           serve(stream);
                           accept();
                         });
}

void TlsTestServer::serve(std::shared_ptr<Stream> stream) {
  if (behaviour_.silent) {
    // An aliasing shared_ptr: it owns the whole stream but points at the TCP socket, keeping the
    // connection open in held_ with nothing read or written.
    held_.push_back(std::shared_ptr<tcp::socket>(stream, &stream->next_layer()));
    return;
  }
  std::make_shared<Session>(std::move(stream), behaviour_.chunks,
                            [this](const std::string& request) {
                              std::lock_guard<std::mutex> guard(mutex_);
                              last_request_ = request;
                            })
      ->start();
}

// Without a length the client has to read the body until the connection closes.
std::string okResponse(const std::string& body, bool with_length) {
  std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  if (with_length) response += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return response + "\r\n" + body;
}

}  // namespace kova_test
