#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "keyserver_fixture.h"
#include "orvex/text.h"
#include "pki/public_key_lookup.h"
#include "pki/sign_util.h"
#include "pki/ssl_client.h"
#include "pki/tls_test_server.h"
#include "support/child_fds.h"
#include "support/errors.h"
#include "support/log_capture.h"
#include "support/python.h"
#include "support/test_pki.h"

namespace kova_test {
namespace {

using orvex::Values;
using orvex::cryptobox::KeyStore;
using orvex::cryptobox::PublicKeyLookup;
using orvex::cryptobox::SignUtil;
using orvex::cryptobox::SSLClient;
using orvex::cryptobox::SSLClientOptions;

// Binding to port 0 lets the kernel choose an unused port. The acceptor closes on return, so the
// port can be bound again by the server started next.
unsigned short freePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// `openssl s_server` on 127.0.0.1:port answering with its status page;
// stopped (SIGTERM to this child only) when dropped.
class OpenSslServer {
 public:
  // Forks `openssl s_server` with its stdout sent into a pipe. The parent then reads that pipe one
  // byte at a time until "ACCEPT" appears, allowing at most 20 s.
  OpenSslServer(const std::string& certificate, const std::string& key, unsigned short port) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      // Passes the pid taken before fork, since getpid in the child would return the child's own
      // pid.
      dieWithParent(parent);
      closeInheritedDescriptors();
      const std::string accept = "127.0.0.1:" + std::to_string(port);
      ::execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert",
               certificate.c_str(), "-key", key.c_str(), "-www", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // The write end was closed just above so that, if the child exits, read returns 0 and the loop
    // fails at once instead of waiting out the deadline.
    fd_ = fds[0];
    // Ready once it says ACCEPT.
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Each poll waits at most 100 ms. A byte is appended only when poll reported it readable. A
    // passed deadline, a poll error, or a read of 0 or -1 stops the child and throws with the
    // output seen so far.
    while (seen.find("ACCEPT") == std::string::npos) {
      pollfd pfd{fd_, POLLIN, 0};
      const int ready = ::poll(&pfd, 1, 100);
      char c;
      if (std::chrono::steady_clock::now() > deadline || ready < 0 ||
          (ready > 0 && ::read(fd_, &c, 1) <= 0)) {
        // The destructor does not run when a constructor throws, so the child must be stopped
        // here.
        stop();
        throw std::runtime_error("openssl s_server did not start: " + seen);
      }
      if (ready > 0) seen.push_back(c);
    }
  }
  // Copying is deleted so that exactly one object signals and reaps the child.
  OpenSslServer(const OpenSslServer&) = delete;
  OpenSslServer& operator=(const OpenSslServer&) = delete;
  ~OpenSslServer() { stop(); }

 private:
  // waitpid reaps the terminated child before the pipe's read end is closed.
  void stop() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::close(fd_);
  }

  pid_t pid_ = -1;
  int fd_ = -1;
};

using KeyServerTransport = KeyServerTest;

// A client built to the design sends no Host header.
TEST_F(KeyServerTransport, RequestWithoutHostIsServed) {
  const std::string uid = newUid();
  const orvex::cryptobox::Credentials identity = lookup().registerUID(uid, "revocation");
  Values request;
  request[PublicKeyLookup::UID] = uid;
  request[PublicKeyLookup::API_KEY] = API_KEY;
  const std::string body = orvex::util::json::encode(request);
  // The request line carries no Host header, and the HTTP/1.0 request is still expected to get an
  // "HTTP/1.1 200 OK" status line.
  for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
    const std::string answer =
        rawExchange(std::string("GET /pki/getUIDInfo ") + version +
                    "\r\nContent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_EQ(statusLine(answer), "HTTP/1.1 200 OK") << version;
    // Skips the headers: the body starts 4 bytes after the first blank line "\r\n\r\n".
    const Values record = orvex::util::json::decode(answer.substr(answer.find("\r\n\r\n") + 4));
    EXPECT_EQ(record.getString(PublicKeyLookup::EC_KEY),
              orvex::util::base64::encode(identity.cryptoKeyPair().getPublicKey()))
        << version;
  }
}

// One lookup object serves several threads at once: their connections share
// one TLS context and its trust store. Each round starts from a fresh lookup
// so that the first verifications of its trust anchors run side by side.
TEST_F(KeyServerTransport, ThreadsLookUpThroughOneSharedClient) {
  const std::string uid = newUid();
  const orvex::cryptobox::Credentials identity = lookup().registerUID(uid, "revocation");
  // 4 rounds of 4 threads each, so every fetch must match for the count to reach 16.
  constexpr int ROUNDS = 4;
  constexpr int THREADS = 4;
  std::atomic<int> matched{0};
  for (int round = 0; round < ROUNDS; ++round) {
    // Each round gets a new lookup, so that its threads make the first uses of its trust store at
    // the same time.
    const PublicKeyLookup shared = lookup();
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      // The exception is swallowed because an exception escaping a std::thread calls
      // std::terminate. A failing fetch therefore only lowers `matched`. References stay valid
      // because every thread is joined before the round ends.
      threads.emplace_back([&] {
        try {
          if (shared.fetch(uid).getKey() == identity.cryptoKeyPair().getPublicKey()) ++matched;
        } catch (const std::exception&) {
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  EXPECT_EQ(matched.load(), ROUNDS * THREADS);
}

// Hundreds of connections that never speak do not keep a well-behaved
// client out, and each of them is closed after a few seconds.
TEST_F(KeyServerTransport, IdleConnectionsDoNotLockOutAWellBehavedClient) {
  const std::string uid = newUid();
  lookup().registerUID(uid, "revocation");
  boost::asio::io_context io;
  const boost::asio::ip::tcp::endpoint server(boost::asio::ip::make_address("127.0.0.1"),
                                              server_->port());
  std::vector<boost::asio::ip::tcp::socket> idle;
  // All 600 sockets remain connected until the test returns, so the fetch and the registration
  // below run while all of them are still open.
  for (int i = 0; i < 600; ++i) {
    idle.emplace_back(io);
    idle.back().connect(server);
  }
  EXPECT_FALSE(lookup().fetch(uid).getKey().empty());
  EXPECT_NO_THROW(lookup().registerUID(newUid(), "revocation"));
}

// A connection the server closes becomes readable. recv then returns 0 on an orderly close or -1
// on a reset, and the close must come in under 10 s, not just the 12 s poll limit.
TEST_F(KeyServerTransport, IdleConnectionIsClosedWithinSeconds) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket idle(io);
  idle.connect({boost::asio::ip::make_address("127.0.0.1"), server_->port()});
  const auto start = std::chrono::steady_clock::now();
  pollfd ready{idle.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 12000), 1) << "still open after 12 s";
  char byte;
  EXPECT_LE(::recv(idle.native_handle(), &byte, 1, 0), 0);  // closed, nothing sent
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Revocation passwords are hashed (scrypt, slow on purpose) on threads of
// their own, which is where the CPU time of the registrations goes; the
// I/O thread stays free for everyone else.
TEST_F(KeyServerTransport, PasswordsAreHashedOffTheIoThread) {
  // Four registrations produce the hashing work whose CPU time is measured below.
  for (int i = 0; i < 4; ++i) lookup().registerUID(newUid(), "revocation");
  const std::string tasks = "/proc/" + std::to_string(server_->pid()) + "/task";
  int hashing_threads = 0;
  long hashing_ticks = 0;
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::string name = readFile(task.path().string() + "/comm");
    // rfind with position 0 is a prefix test, so any thread whose name starts with "kova-hash"
    // counts.
    if (name.rfind("kova-hash", 0) != 0) continue;
    ++hashing_threads;
    // Fields after the parenthesised name: state is the first, utime the
    // twelfth and stime the thirteenth.
    const std::string stat = readFile(task.path().string() + "/stat");
    // The last ')' is used because a thread name may itself contain spaces or parentheses. The +2
    // skips ") " so that field 1 is the state.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 1; i <= 13 && fields >> field; ++i) {
      if (i >= 12) hashing_ticks += std::stol(field);
    }
  }
  EXPECT_GT(hashing_threads, 0);
  // Converts clock ticks to milliseconds. For example, 4 ticks at 100 ticks per second is
  // 4*1000/100 = 40 ms, the least accepted.
  EXPECT_GE(hashing_ticks * 1000 / ::sysconf(_SC_CLK_TCK), 40) << "ms of CPU time on them";
}

TEST_F(KeyServerTransport, SelfSignedHttpsServerIsRefused) {
  CertSpec spec;
  spec.commonName = "127.0.0.1";
  spec.keyKind = KeyKind::EcP256;
  spec.subjectAltName = "IP:127.0.0.1";
  const TestCert self_signed = makeSelfSigned(spec);
  writeFile(dir_.file("self.pem"), self_signed.pem());
  writeFile(dir_.file("self.key"), self_signed.keyPem());
  const unsigned short port = freePort();
  OpenSslServer impostor(dir_.file("self.pem"), dir_.file("self.key"), port);
  const std::string impostor_url = "https://127.0.0.1:" + std::to_string(port);
  {
    LogCapture log;
    // The fixture's trust store does not contain the self-signed certificate, so the handshake
    // must fail and the failure must be logged.
    EXPECT_THROW(PublicKeyLookup(impostor_url, API_KEY, trustStore(), TIMEOUT).fetch(newUid()),
                 orvex::Exception);
    EXPECT_TRUE(log.contains("Handshake failed")) << log.text();
    EXPECT_TRUE(log.contains("self-signed certificate")) << log.text();
  }
  {
    // Control: trusting that very certificate lets the handshake through (the
    // status page it then sends is no key server answer).
    writeTrustStore(dir_.file("impostor.p12"), "pw", self_signed);
    LogCapture log;
    EXPECT_THROW(
        PublicKeyLookup(impostor_url, API_KEY, KeyStore(dir_.file("impostor.p12"), "pw"), TIMEOUT)
            .fetch(newUid()),
        orvex::Exception);
    EXPECT_FALSE(log.contains("Handshake failed")) << log.text();
  }
}

TEST_F(KeyServerTransport, SilentServerFailsWithinTheTimeLimit) {
  // Connections complete in the kernel's backlog and are never answered.
  boost::asio::io_context io;
  // The acceptor listens but never calls accept, so the TLS handshake never gets a reply. The 300
  // ms limit must end the fetch in under 5 s.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string silent_url =
      "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(PublicKeyLookup(silent_url, API_KEY, trustStore(), std::chrono::milliseconds(300))
                   .fetch(newUid()),
               orvex::Exception);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(log.contains("within 300 ms")) << log.text();
}

// A server that holds a TLS certificate from the key server's own authority
// (so the client trusts it) and answers whatever the test gives it.
class ForgedAnswers : public KeyServerTest {
 protected:
  void SetUp() override {
    KeyServerTest::SetUp();
    std::string output;
    ASSERT_EQ(runCommand("openssl pkcs8 -topk8 -nocrypt -in " + dataDir() +
                             "/ca.key -passin file:" + dataDir() + "/server.secret" +
                             " -outform DER -out " + dir_.file("ca.der"),
                         &output),
              0)
        << output;
    authority_.der = orvex::cryptobox::fromPEMtoDER(readFile(dataDir() + "/ca.pem"));
    authority_.key = readFile(dir_.file("ca.der"));
    CertSpec spec;
    spec.commonName = "127.0.0.1";
    spec.keyKind = KeyKind::EcP256;
    spec.subjectAltName = "IP:127.0.0.1";
    tls_ = issueCert(authority_, spec);
  }

  // The key server's genuine answer about `uid`.
  Values genuineAnswer(const std::string& uid) const {
    // Posts straight through SSLClient with only the CA trusted, bypassing PublicKeyLookup's
    // checks, so the answer is returned exactly as the server sent it.
    Values request;
    request[PublicKeyLookup::UID] = uid;
    request[PublicKeyLookup::API_KEY] = API_KEY;
    SSLClientOptions options;
    options.trusted_certificates = {authority_.der};
    return orvex::util::json::decode(
        SSLClient::get("127.0.0.1", server_->port(), PublicKeyLookup::GET_UID_INFO_PATH,
                       PublicKeyLookup::CONTENT_TYPE, orvex::util::json::encode(request), options));
  }

  // The forger's Behaviour holds a single OK response whose body is the given answer encoded as
  // JSON.
  std::unique_ptr<TlsTestServer> forge(const Values& answer) const {
    return std::make_unique<TlsTestServer>(
        tls_.pem(), tls_.keyPem(),
        TlsTestServer::Behaviour{{okResponse(orvex::util::json::encode(answer))}});
  }

  // Uses the same trust store and timeout as the fixture's lookups; only the address changes.
  PublicKeyLookup lookupAt(const TlsTestServer& forger) const {
    return PublicKeyLookup("https://127.0.0.1:" + std::to_string(forger.port()), API_KEY,
                           trustStore(), TIMEOUT);
  }

  TestCert authority_;
  TestCert tls_;
};

TEST_F(ForgedAnswers, AnswerAboutAnotherUidIsRejected) {
  const std::string alice = newUid(), bob = newUid();
  lookup().registerUID(alice, "revocation");
  lookup().registerUID(bob, "revocation");
  const Values about_bob = genuineAnswer(bob);
  const Values about_alice = genuineAnswer(alice);

  // A certificate for alice from another authority, with a valid key signature.
  CertSpec stranger_spec;
  stranger_spec.commonName = "Stranger CA";
  stranger_spec.ca = true;
  // The stranger CA is self-signed and issues a certificate naming alice. Signing alice's key with
  // that certificate's key makes the key signature valid while the chain fails validation.
  const TestCert stranger = makeSelfSigned(stranger_spec);
  CertSpec alice_spec;
  alice_spec.commonName = alice;
  const TestCert foreign = issueCert(stranger, alice_spec);
  const std::string alice_key =
      orvex::util::base64::decode(about_alice.getString(PublicKeyLookup::EC_KEY));
  Values foreign_answer = about_alice;
  foreign_answer[PublicKeyLookup::REGISTER_USER_CRT] = foreign.pem();
  foreign_answer[PublicKeyLookup::EC_KEY_SIGN] =
      orvex::util::base64::encode(SignUtil::signData(alice_key, foreign.key));

  // Bob's certificate and signature, carrying alice's key instead of his own.
  Values mixed = about_bob;
  mixed[PublicKeyLookup::EC_KEY] = about_alice.getString(PublicKeyLookup::EC_KEY);

  struct Case {
    std::string name;
    Values answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"bob's answer", about_bob, "Certificate in response is not issued to " + alice + "."},
      {"alice's key under bob's certificate", mixed,
       "Certificate in response is not issued to " + alice + "."},
      {"certificate from another authority", foreign_answer,
       "Certificate in response could not be validated."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto forger = forge(c.answer);
    // Each case gets a new forger and a new lookup, and the message errorOf returns must equal the
    // expected error exactly.
    EXPECT_EQ(errorOf([&] { lookupAt(*forger).fetch(alice); }), c.error);
  }

  // Bob's key swapped for alice's is caught by the key signature when asking about bob.
  const auto swapped = forge(mixed);
  // Asked about bob, the certificate in `mixed` is bob's, so the issuance check passes and only
  // the key signature catches the swapped key.
  EXPECT_EQ(errorOf([&] { lookupAt(*swapped).fetch(bob); }),
            "EC key signature in response could not be verified.");

  // The genuine answer relayed unchanged passes.
  const auto relay = forge(about_bob);
  // A genuine answer relayed unchanged by a trusted forger passes every check, so the rejections
  // above come from the content, not from the relay.
  EXPECT_EQ(lookupAt(*relay).fetch(bob).getKey(),
            orvex::util::base64::decode(about_bob.getString(PublicKeyLookup::EC_KEY)));
}

TEST_F(ForgedAnswers, RegistrationStopsWhenTheAnswerIsForSomeoneElse) {
  const std::string bob = newUid();
  lookup().registerUID(bob, "revocation");
  // The forger replies with bob's genuine answer to every request, so carol's registration gets an
  // answer that was issued to bob.
  const auto forger = forge(genuineAnswer(bob));
  const std::string carol = newUid();
  EXPECT_EQ(errorOf([&] { lookupAt(*forger).registerUID(carol, "revocation"); }),
            "Certificate in response is not issued to " + carol + ".");
}

}  // namespace
}  // namespace kova_test
