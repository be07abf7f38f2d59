#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>

#include "keyserver_fixture.h"
#include "orvex/text.h"
#include "pki/certificate_signing_request.h"
#include "pki/credentials.h"
#include "pki/key_agreement.h"
#include "pki/public_key_lookup.h"
#include "pki/sign_util.h"
#include "pki/ssl_client.h"
#include "pki/tls_test_server.h"
#include "support/errors.h"
#include "support/log_capture.h"
#include "support/python.h"

namespace kova_test {
namespace {

using orvex::KeyPair;
using orvex::Values;
using orvex::cryptobox::CertificateSigningRequest;
using orvex::cryptobox::Credentials;
using orvex::cryptobox::KeyAgreement;
using orvex::cryptobox::PublicKeyLookup;
using orvex::cryptobox::SignUtil;
using orvex::cryptobox::SSLClient;
using orvex::cryptobox::SSLClientOptions;

// A signing request whose signature no longer matches its content.
std::string withBrokenSignature(const std::string& encoded) {
  auto bio = orvex::openssl::memoryBio(encoded);
  orvex::openssl::X509ReqPtr request(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  unsigned char* der = nullptr;
  const int length = i2d_X509_REQ(request.get(), &der);
  std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  bytes.back() = static_cast<char>(bytes.back() ^ 0x01);  // last byte of the signature
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(bytes.data());
  orvex::openssl::X509ReqPtr broken(d2i_X509_REQ(nullptr, &cursor, length));
  orvex::openssl::BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509_REQ(out.get(), broken.get());
  return orvex::openssl::bioContent(out.get()) + std::string(1, '\0');
}

// The fields of a registration as the client makes them, to be spoiled one
// at a time.
struct Registration {
  explicit Registration(const std::string& id)
      : uid(id), request(id), keys(KeyAgreement::generateKeyPair()) {}

  Values body(const std::string& api_key) const {
    Values body;
    body[PublicKeyLookup::UID] = uid;
    body[PublicKeyLookup::API_KEY] = api_key;
    body[PublicKeyLookup::REGISTER_USER_CSR] = request.getEncoded();
    body[PublicKeyLookup::EC_KEY] = orvex::util::base64::encode(keys.getPublicKey());
    body[PublicKeyLookup::EC_KEY_SIGN] = orvex::util::base64::encode(
        SignUtil::signData(keys.getPublicKey(), request.getPrivateKey()));
    body[PublicKeyLookup::REVOCATION_PASS] = "revocation";
    return body;
  }

  std::string uid;
  CertificateSigningRequest request;
  KeyPair keys;
};

// The same public key with its point compressed.
std::string compressedForm(const std::string& der) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  orvex::openssl::EvpPkey key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
  char form[] = "compressed";
  if (!key || EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                             form) != 1) {
    throw std::runtime_error("cannot compress the key");
  }
  return orvex::openssl::toSubjectPublicKeyInfo(key.get());
}

using KeyServerRefusal = KeyServerTest;
using KeyServerIdentity = KeyServerTest;

// A UID that is a host name would get a certificate with that name as its
// CN. Only the message client's UIDs ("~" and 40 characters) and tags ("#"
// and a name) register.
TEST_F(KeyServerIdentity, OnlyUidsAndTagsRegister) {
  const std::string forty = newUid().substr(1);
  const std::vector<std::string> refused = {
      "localhost",
      "127.0.0.1",
      "keys.example.org",
      "x" + forty,
      "~" + forty.substr(1),
      "~" + forty + "0",
      "#a",
      "~" + forty.substr(1) + " ",
  };
  for (const std::string& uid : refused) {
    EXPECT_EQ(errorOf([&] { lookup().registerUID(uid, "revocation"); }), "Invalid UID.") << uid;
  }
  EXPECT_NO_THROW(lookup().registerUID("~" + forty, "revocation"));
  EXPECT_NO_THROW(lookup().registerUID("#group", "revocation"));
}

// A tag is certified under its name without the "#": "#~x" would be
// certified as CN "~x", and with certificate exchange its holder would
// complete handshakes as the UID "~x". No tag enters the UID name space,
// whether the UID is taken yet or not.
TEST_F(KeyServerIdentity, TagsStayOutOfTheUidNameSpace) {
  const std::string in_uid_space =
      "Invalid tag: the name after \"#\" must not start with \"~\", which marks a UID.";
  const std::string squatted = newUid();
  const std::string uid = newUid();
  const Credentials first = lookup().registerUID(uid, "revocation");
  for (const std::string& tag : {"#" + squatted, "#" + uid, std::string("#~short")}) {
    EXPECT_EQ(errorOf([&] { lookup().registerUID(tag, "revocation"); }), in_uid_space) << tag;
    EXPECT_THROW(lookup().fetch(tag), orvex::UnknownUserException) << tag;
  }
  // The UID nobody had registered is still free for its owner.
  const Credentials owner = lookup().registerUID(squatted, "revocation");
  EXPECT_EQ(lookup().fetch(squatted).getKey(), owner.cryptoKeyPair().getPublicKey());
  EXPECT_EQ(lookup().fetch(uid).getKey(), first.cryptoKeyPair().getPublicKey());
  // A "~" further on is only a character of the tag's name.
  EXPECT_NO_THROW(lookup().registerUID("#group~" + squatted.substr(1, 8), "revocation"));
}

// A long-term agreement key belongs to one identity (no unknown-key share),
// in whatever encoding it comes.
TEST_F(KeyServerIdentity, OneAgreementKeyOneIdentity) {
  const KeyPair shared = KeyAgreement::generateKeyPair();
  const std::string owner = newUid();
  lookup().registerUID(owner, "revocation", shared);
  const std::string second = newUid();
  EXPECT_EQ(errorOf([&] { lookup().registerUID(second, "revocation", shared); }),
            "EC key already registered.");
  EXPECT_THROW(lookup().fetch(second), orvex::UnknownUserException);

  const std::string compressed = compressedForm(shared.getPublicKey());
  ASSERT_NE(compressed, shared.getPublicKey());
  const Registration third(newUid());
  Values body = third.body(API_KEY);
  body[PublicKeyLookup::EC_KEY] = orvex::util::base64::encode(compressed);
  body[PublicKeyLookup::EC_KEY_SIGN] =
      orvex::util::base64::encode(SignUtil::signData(compressed, third.request.getPrivateKey()));
  EXPECT_EQ(errorOf([&] { lookup().post(PublicKeyLookup::REGISTER_USER_PATH, body); }),
            "Invalid EC key.");
  EXPECT_EQ(lookup().fetch(owner).getKey(), shared.getPublicKey());
}

// What the checks above close: a user whose certificate names a host (a tag
// "#localhost" is certified as CN "localhost") holds a certificate from the
// authority every client trusts. It must not serve TLS for that host.
TEST_F(KeyServerIdentity, UserCertificatesCannotServeTls) {
  const Credentials impostor = lookup().registerUID("#localhost", "revocation");
  const TestCert certificate{impostor.certificateChain()[0].getEncoded(),
                             impostor.privateSigningKey()};
  writeFile(dir_.file("user.pem"), certificate.pem());
  std::string output;
  EXPECT_NE(runCommand("openssl verify -CAfile " + dataDir() + "/ca.pem -purpose sslserver " +
                           dir_.file("user.pem"),
                       &output),
            0)
      << output;
  EXPECT_EQ(runCommand("openssl verify -CAfile " + dataDir() + "/ca.pem -purpose sslclient " +
                           dir_.file("user.pem"),
                       &output),
            0)
      << output;

  TlsTestServer server(certificate.pem(), certificate.keyPem(),
                       TlsTestServer::Behaviour{{okResponse("{}")}});
  LogCapture log;
  EXPECT_THROW(PublicKeyLookup("https://localhost:" + std::to_string(server.port()), API_KEY,
                               trustStore(), TIMEOUT)
                   .fetch(newUid()),
               orvex::Exception);
  EXPECT_TRUE(log.contains("Handshake failed")) << log.text();
}

TEST_F(KeyServerRefusal, DuplicateRegistrationIsRefused) {
  const std::string uid = newUid();
  lookup().registerUID(uid, "first");
  EXPECT_EQ(errorOf([&] { lookup().registerUID(uid, "second"); }), "UID already registered.");
}

TEST_F(KeyServerRefusal, WrongApiKeyIsRefused) {
  const std::string uid = newUid();
  for (const std::string key : {"", "0123456789abcdef0123456789abcdeF", "short"}) {
    EXPECT_EQ(errorOf([&] { lookup(key).registerUID(uid, "revocation"); }), "Invalid API key.")
        << key;
  }
  lookup().registerUID(uid, "revocation");
  EXPECT_EQ(errorOf([&] { lookup("x").fetch(uid); }), "Invalid API key.");
}

TEST_F(KeyServerRefusal, SpoiledRegistrationsAreRefusedAndRegisterNothing) {
  const Registration other(newUid());
  const KeyPair stranger_keys = KeyAgreement::generateKeyPair();
  struct Case {
    std::string name;
    std::function<void(Values&, const Registration&)> spoil;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"bad request signature",
       [](Values& body, const Registration& r) {
         body[PublicKeyLookup::REGISTER_USER_CSR] = withBrokenSignature(r.request.getEncoded());
       },
       "Certificate signing request signature does not verify."},
      {"CN is not the UID",
       [&](Values& body, const Registration&) {
         // A request made for another UID, with its own valid key signature.
         body[PublicKeyLookup::REGISTER_USER_CSR] = other.request.getEncoded();
         body[PublicKeyLookup::EC_KEY_SIGN] = orvex::util::base64::encode(
             SignUtil::signData(other.keys.getPublicKey(), other.request.getPrivateKey()));
         body[PublicKeyLookup::EC_KEY] = orvex::util::base64::encode(other.keys.getPublicKey());
       },
       "Certificate signing request subject does not match the UID."},
      {"ecks over another key",
       [&](Values& body, const Registration& r) {
         body[PublicKeyLookup::EC_KEY_SIGN] = orvex::util::base64::encode(
             SignUtil::signData(stranger_keys.getPublicKey(), r.request.getPrivateKey()));
       },
       "EC key signature does not verify."},
      {"ecks by another signing key",
       [&](Values& body, const Registration& r) {
         body[PublicKeyLookup::EC_KEY_SIGN] = orvex::util::base64::encode(
             SignUtil::signData(r.keys.getPublicKey(), other.request.getPrivateKey()));
       },
       "EC key signature does not verify."},
      {"eck not a key",
       [](Values& body, const Registration&) { body[PublicKeyLookup::EC_KEY] = "AAAA"; },
       "Invalid EC key."},
      {"csr not PEM",
       [](Values& body, const Registration&) {
         body[PublicKeyLookup::REGISTER_USER_CSR] = "hello";
       },
       "Invalid certificate signing request."},
      {"no revocation password",
       [](Values& body, const Registration&) {
         body.removeMember(PublicKeyLookup::REVOCATION_PASS);
       },
       "Missing field \"revpass\"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Registration registration(newUid());
    Values body = registration.body(API_KEY);
    c.spoil(body, registration);
    EXPECT_EQ(errorOf([&] { lookup().post(PublicKeyLookup::REGISTER_USER_PATH, body); }), c.error);
    EXPECT_THROW(lookup().fetch(registration.uid), orvex::UnknownUserException);
  }
  // The untouched form of such a registration is accepted.
  const Registration good(newUid());
  EXPECT_NO_THROW(lookup().post(PublicKeyLookup::REGISTER_USER_PATH, good.body(API_KEY)));
}

TEST_F(KeyServerRefusal, MalformedAndOversizedRequestsAreRefusedAndServingGoesOn) {
  const std::string uid = newUid();
  lookup().registerUID(uid, "revocation");
  SSLClientOptions options;
  options.trusted_certificates = {trustStore().getCertificateChain("ca").front().getEncoded()};
  options.timeout = TIMEOUT;
  const auto get = [&](const std::string& path, const std::string& body) {
    return SSLClient::get("127.0.0.1", server_->port(), path, "application/json", body, options);
  };
  EXPECT_EQ(orvex::util::json::decode(get(PublicKeyLookup::GET_UID_INFO_PATH, "not json"))
                .getString("error"),
            "Malformed request.");
  EXPECT_EQ(orvex::util::json::decode(get(PublicKeyLookup::GET_UID_INFO_PATH, "[1, 2]"))
                .getString("error"),
            "Malformed request.");
  {
    LogCapture log;
    EXPECT_EQ(get(PublicKeyLookup::GET_UID_INFO_PATH, std::string(100 * 1024, ' ')), "");
    EXPECT_TRUE(log.contains("Response returned with status code 413.")) << log.text();
    EXPECT_EQ(get("/pki/unknown", "{}"), "");
    EXPECT_TRUE(log.contains("Response returned with status code 404.")) << log.text();
  }

  // Raw bytes over TLS, answered by the server and read by OpenSSL's client.
  const auto raw = [&](const std::string& bytes) { return statusLine(rawExchange(bytes)); };
  EXPECT_EQ(raw("NONSENSE\r\n\r\n"), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(raw("GET /pki/getUIDInfo HTTP/1.1\r\nHost: x\r\nContent-length: 1x\r\n\r\n{}"),
            "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(
      raw("GET /pki/getUIDInfo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
      "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(
      raw("GET /pki/getUIDInfo HTTP/1.1\r\nHost: x\r\nX: " + std::string(20000, 'a') + "\r\n\r\n"),
      "HTTP/1.1 431 Request Header Fields Too Large");
  // A head far beyond what the server reads is answered the same way, not
  // cut off by a reset while the client is still sending.
  EXPECT_EQ(raw("GET /pki/getUIDInfo HTTP/1.1\r\nHost: x\r\nX: " + std::string(200 * 1024, 'a') +
                "\r\n\r\n"),
            "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(raw("DELETE /pki/getUIDInfo HTTP/1.1\r\nHost: x\r\n\r\n"),
            "HTTP/1.1 405 Method Not Allowed");

  // Plain text where a TLS handshake belongs: the server drops the link.
  std::string plain;
  EXPECT_EQ(runCommand("timeout 20 bash -c 'exec 3<>/dev/tcp/127.0.0.1/" +
                           std::to_string(server_->port()) +
                           "; printf \"GET / HTTP/1.1\\r\\n\\r\\n\" >&3; cat <&3 >/dev/null'",
                       &plain),
            0)
      << plain;

  // A client that connects and says nothing does not hold up the others.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket idle(io);
  idle.connect({boost::asio::ip::make_address("127.0.0.1"), server_->port()});
  EXPECT_FALSE(lookup().fetch(uid).getKey().empty());
}

}  // namespace
}  // namespace kova_test
