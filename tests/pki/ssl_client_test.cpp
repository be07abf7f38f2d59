/*
 * Tests SSLClient's HTTPS GET against TlsTestServer on loopback: the exact request bytes, one
 * client shared across threads, bodies split over many writes, the name and purpose checks on
 * server certificates, logged failures, the time limit, and refusal of host, path or port values
 * that would corrupt the request. The certificates are made once per suite, since generating them
 * is the costly part, and freed after it. trustingTestCa trusts only the test authority and no
 * system roots, so outcomes do not depend on the machine. Every failed exchange returns an empty
 * string and logs a reason, which LogCapture collects for the assertions.
 */
#include "pki/ssl_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "pki/tls_test_server.h"
#include "support/log_capture.h"

namespace orvex::cryptobox {
namespace {

using kova_test::LogCapture;
using kova_test::okResponse;
using kova_test::TestCert;
using kova_test::TlsTestCertificates;
using kova_test::TlsTestServer;

const std::string PATH = "/pki/getUIDInfo";
const std::string JSON = "application/json";

class SSLClientTest : public ::testing::Test {
 protected:
  // A static pointer because gtest builds a fresh fixture object for each test; the certificates
  // must outlive them all.
  static void SetUpTestSuite() { certificates_ = new TlsTestCertificates(); }
  static void TearDownTestSuite() {
    delete certificates_;
    certificates_ = nullptr;
  }

  static const TlsTestCertificates& pki() { return *certificates_; }

  // Trusts the test CA's DER and nothing else, with a 10-second limit so a hung exchange cannot
  // stall the suite.
  static SSLClientOptions trustingTestCa() {
    SSLClientOptions options;
    options.trusted_certificates = {pki().ca.der};
    options.use_system_roots = false;
    options.timeout = std::chrono::seconds(10);
    return options;
  }

  static std::string exchange(TlsTestServer& server, const std::string& host = "127.0.0.1",
                              const SSLClientOptions& options = trustingTestCa()) {
    return SSLClient::get(host, server.port(), PATH, JSON, "{}", options);
  }

  static TlsTestCertificates* certificates_;
};

TlsTestCertificates* SSLClientTest::certificates_ = nullptr;

TEST_F(SSLClientTest, SendsTheExactRequestAndReturnsTheBody) {
  // Behaviour here is one reply chunk with silent left false.
  TlsTestServer server(pki().server.pem(), pki().server.keyPem(), {{okResponse("{\"a\":1}")}});
  EXPECT_EQ(exchange(server), "{\"a\":1}");
  // Content-length is 2 for the body "{}", Host carries the port, and Connection: close lets the
  // client read until the server closes.
  EXPECT_EQ(server.lastRequest(),
            "GET /pki/getUIDInfo HTTP/1.1\r\n"
            "Host: 127.0.0.1:" +
                std::to_string(server.port()) +
                "\r\n"
                "Content-type: application/json; charset=UTF-8\r\n"
                "Content-length: 2\r\n"
                "Connection: close\r\n"
                "\r\n"
                "{}");
}

TEST_F(SSLClientTest, OneClientServesManyExchangesOnSeveralThreads) {
  TlsTestServer server(pki().server.pem(), pki().server.keyPem(), {{okResponse("ok")}});
  // Three threads times four exchanges gives the 12 expected answers; each exchange makes its own
  // connection, which the server's accept loop takes one by one.
  const SSLClient client(trustingTestCa());
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        if (client.exchange("127.0.0.1", server.port(), PATH, JSON, "{}") == "ok") ++answered;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(answered, 12);
  // The name check belongs to each exchange, not to the shared context.
  EXPECT_EQ(client.exchange("localhost", server.port(), PATH, JSON, "{}"), "ok");
  // The Host line shows the last request really went out under the name localhost.
  EXPECT_NE(server.lastRequest().find("Host: localhost:"), std::string::npos);
}

TEST_F(SSLClientTest, BodyInSeveralRecordsIsReturnedWhole) {
  // A 50000-byte body cut into 7000-byte pieces makes eight separate writes; without a length, the
  // body ends only when the server closes.
  const std::string body(50000, 'x');
  for (bool with_length : {true, false}) {
    const std::string response = okResponse(body, with_length);
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < response.size(); at += 7000)
      chunks.push_back(response.substr(at, 7000));
    TlsTestServer server(pki().server.pem(), pki().server.keyPem(), {chunks});
    EXPECT_EQ(exchange(server), body) << "with length: " << with_length;
  }
}

TEST_F(SSLClientTest, DnsNameIsCheckedAgainstTheCertificate) {
  TlsTestServer server(pki().server.pem(), pki().server.keyPem(), {{okResponse("ok")}});
  // localhost matches the DNS entry in the server certificate's subjectAltName, so the check
  // succeeds by name as well as by IP.
  EXPECT_EQ(exchange(server, "localhost"), "ok");
  EXPECT_NE(server.lastRequest().find("Host: localhost:"), std::string::npos);
}

// A certificate from the trusted authority does not make its holder a
// server: the name must be in the subjectAltName (the CN of a user's
// certificate is the user's chosen name), and the certificate must be one
// for TLS servers.
TEST_F(SSLClientTest, OnlyServerCertificatesNamingTheHostInTheirAltNamesAreAccepted) {
  struct Case {
    std::string name;
    const TestCert& certificate;
    std::string host;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"name only in the subject", pki().nameInSubjectOnly, "localhost",
       "(certificate: hostname mismatch)"},
      {"client certificate, DNS name", pki().clientOnly, "localhost",
       "(certificate: unsuitable certificate purpose)"},
      {"client certificate, IP address", pki().clientOnly, "127.0.0.1",
       "(certificate: unsuitable certificate purpose)"},
  };
  for (const Case& c : cases) {
    TlsTestServer server(c.certificate.pem(), c.certificate.keyPem(), {{okResponse("{}")}});
    LogCapture log;
    // Refusal shows as an empty result; the logged text names which certificate check failed.
    EXPECT_EQ(exchange(server, c.host), "") << c.name;
    EXPECT_TRUE(log.contains(c.logged)) << c.name << ": " << log.text();
  }
}

TEST_F(SSLClientTest, FailedExchangesGiveNothingAndAreLogged) {
  struct Case {
    std::string name;
    std::string certificate, key;
    std::vector<std::string> chunks;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"not found",
       pki().server.pem(),
       pki().server.keyPem(),
       {"HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n{}"},
       "Response returned with status code 404."},
      {"not HTTP",
       pki().server.pem(),
       pki().server.keyPem(),
       {"FOO 200 OK\r\n\r\n{}"},
       "Invalid response."},
      {"self-signed",
       pki().selfSigned.pem(),
       pki().selfSigned.keyPem(),
       {okResponse("{}")},
       "(certificate: self-signed certificate)"},
      {"other name",
       pki().otherName.pem(),
       pki().otherName.keyPem(),
       {okResponse("{}")},
       "(certificate: IP address mismatch)"},
      {"short body",
       pki().server.pem(),
       pki().server.keyPem(),
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}"},
       "shorter than its Content-length"},
      {"chunked",
       pki().server.pem(),
       pki().server.keyPem(),
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"},
       "Invalid response."},
      {"too large",
       pki().server.pem(),
       pki().server.keyPem(),
       {okResponse(std::string(SSLClient::MAX_RESPONSE_SIZE + 1, 'x'), false)},
       "response too large"},
  };
  for (const Case& c : cases) {
    TlsTestServer server(c.certificate, c.key, {c.chunks});
    LogCapture log;
    EXPECT_EQ(exchange(server), "") << c.name;
    EXPECT_TRUE(log.contains(c.logged)) << c.name << ": " << log.text();
  }
}

TEST_F(SSLClientTest, UntrustedAuthorityIsRefusedEvenWithSystemRoots) {
  TlsTestServer server(pki().server.pem(), pki().server.keyPem(), {{okResponse("{}")}});
  // Default options trust only the system roots, which lack the test authority, so the handshake
  // cannot build a chain.
  SSLClientOptions options;  // system roots only
  options.timeout = std::chrono::seconds(10);
  LogCapture log;
  EXPECT_EQ(exchange(server, "127.0.0.1", options), "");
  EXPECT_TRUE(log.contains("Handshake failed")) << log.text();
  EXPECT_TRUE(log.contains("unable to get local issuer certificate")) << log.text();
}

TEST_F(SSLClientTest, SilentServerFailsWithinTheTimeLimit) {
  // Silent mode accepts the TCP connection but never handshakes, so only the 300 ms limit ends the
  // exchange; 5 seconds bounds it loosely against a slow machine.
  TlsTestServer server(pki().server.pem(), pki().server.keyPem(), {{}, true});
  SSLClientOptions options = trustingTestCa();
  options.timeout = std::chrono::milliseconds(300);
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(exchange(server, "127.0.0.1", options), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(log.contains("within 300 ms")) << log.text();
}

TEST(SSLClientRequest, RefusesTextThatWouldChangeTheRequest) {
  LogCapture log;
  // CR or LF in path or host, and port 70000 (above 65535), are refused before any connection is
  // made.
  EXPECT_EQ(SSLClient::get("127.0.0.1", 1, "/a\r\nX-Injected: 1", JSON, "{}"), "");
  EXPECT_EQ(SSLClient::get("127.0.0.1\r\nX: y", 1, PATH, JSON, "{}"), "");
  EXPECT_EQ(SSLClient::get("127.0.0.1", 70000, PATH, JSON, "{}"), "");
  // An IPv6 literal goes in brackets in Host; 33 characters cover the 17-character request line
  // and the 16-character Host line.
  EXPECT_EQ(SSLClient::composeRequest("::1", 8443, "/p", "text/plain", "").substr(0, 33),
            "GET /p HTTP/1.1\r\nHost: [::1]:8443");
}

TEST(SSLClientRequest, ClosedPortFailsWithConnectError) {
  LogCapture log;
  // Bind and release a port so that nothing listens on it.
  unsigned short port;
  {
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port; leaving the block closes the acceptor, so the
    // connect is refused.
    boost::asio::ip::tcp::acceptor acceptor(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor.local_endpoint().port();
  }
  EXPECT_EQ(SSLClient::get("127.0.0.1", port, PATH, JSON, "{}"), "");
  EXPECT_TRUE(log.contains("Connect failed: ")) << log.text();
}

}  // namespace
}  // namespace orvex::cryptobox
