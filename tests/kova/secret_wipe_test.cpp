// Secrets are overwritten before the memory that held them goes back to the
// heap: when an object holding one is assigned over, when a call that handles
// one fails, and when a record or a request that carries one is dropped.
// This binary watches every released block (support/freed_memory.h).

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>

#include "core/secret.h"
#include "kova/kit_persistence.h"
#include "orvex/ephemeral_sym_key.h"
#include "orvex/key_pair.h"
#include "orvex/text.h"
#include "orvex/values.h"
#include "pki/certificate_signing_request.h"
#include "pki/credentials.h"
#include "pki/crypto_util.h"
#include "pki/key_store.h"
#include "pki/public_key_lookup.h"
#include "pki/ssl_client.h"
#include "pki/tls_test_server.h"
#include "support/freed_memory.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace kova_test {
namespace {

using orvex::KeyPair;
using orvex::cryptobox::CertificateSigningRequest;
using orvex::cryptobox::Credentials;
using orvex::cryptobox::EphemeralSymKey;
using orvex::cryptobox::KeyStore;
using orvex::cryptobox::PublicKeyLookup;
using orvex::cryptobox::SSLClient;
using orvex::cryptobox::SSLClientOptions;

constexpr std::size_t PATTERN_SIZE = 16;
const std::string LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string secret(int length) { return orvex::util::random::generateString(length, LETTERS); }

std::string tail(const std::string& text) { return text.substr(text.size() - PATTERN_SIZE); }

enum class Assignment { Move, CopyShorter, CopyLonger };

const char* nameOf(Assignment kind) {
  switch (kind) {
    case Assignment::Move:
      return "move";
    case Assignment::CopyShorter:
      return "copy of a shorter secret";
    default:
      return "copy of a longer secret";
  }
}

// Assigns `source` to `target`, drops both and counts the released blocks
// that still held `pattern` (a piece of the secret `target` held before).
template <class T>
std::size_t leaksOfAssignment(T target, T source, const std::string& pattern, Assignment kind) {
  std::optional<T> to(std::move(target));
  std::optional<T> from(std::move(source));
  const FreedMemoryWatch watch(pattern);
  if (kind == Assignment::Move) {
    *to = std::move(*from);
  } else {
    *to = *from;
  }
  from.reset();
  to.reset();
  return watch.newBlocks() + watch.mallocBlocks();
}

// The types whose secret the test chooses: make(secret) gives an object
// holding it.
template <class T>
void expectAssignmentsWipe(const char* type, const std::function<T(const std::string&)>& make) {
  for (const Assignment kind :
       {Assignment::Move, Assignment::CopyShorter, Assignment::CopyLonger}) {
    const std::string replaced = secret(64);
    const std::string pattern = tail(replaced);
    const std::string next = secret(kind == Assignment::CopyShorter  ? 24
                                    : kind == Assignment::CopyLonger ? 200
                                                                     : 64);
    EXPECT_EQ(leaksOfAssignment(make(replaced), make(next), pattern, kind), 0u)
        << type << ", " << nameOf(kind);
  }
}

TEST(SecretWipe, AssignmentsWipeTheSecretTheyReplace) {
  expectAssignmentsWipe<KeyPair>("KeyPair", [](const std::string& s) { return KeyPair("pub", s); });
  expectAssignmentsWipe<EphemeralSymKey>(
      "EphemeralSymKey", [](const std::string& s) { return EphemeralSymKey(s, 5, "ABCDE", "~o"); });
  expectAssignmentsWipe<KeyStore>("KeyStore",
                                  [](const std::string& s) { return KeyStore("store.p12", s); });
  expectAssignmentsWipe<PublicKeyLookup>("PublicKeyLookup", [](const std::string& s) {
    return PublicKeyLookup("https://127.0.0.1:1", s, KeyStore());
  });
}

TEST(SecretWipe, AssignmentsOfIdentitiesWipeTheKeysTheyReplace) {
  // Real RSA keys: the credentials sign with theirs when they are made.
  const std::string replaced = testRsaKey(0);
  const std::string pattern = tail(replaced);
  const auto credentials = [](const std::string& key) {
    return Credentials("~uid", KeyPair("public", "private"), key, {}, KeyStore());
  };
  const CertificateSigningRequest request("~uid");
  const std::string request_key = request.getPrivateKey();
  const std::string request_pattern = tail(request_key);
  for (const Assignment kind : {Assignment::Move, Assignment::CopyLonger}) {
    EXPECT_EQ(leaksOfAssignment(credentials(replaced), credentials(testRsaKey(1)), pattern, kind),
              0u)
        << "Credentials, " << nameOf(kind);
    EXPECT_EQ(
        leaksOfAssignment(request, CertificateSigningRequest("~other"), request_pattern, kind), 0u)
        << "CertificateSigningRequest, " << nameOf(kind);
  }
}

TEST(SecretWipe, HelpersWipeStringsAndRecords) {
  std::string text = secret(40);
  const std::string copy = text;
  text.resize(8);  // the rest stays in the buffer
  const char* buffer = text.data();
  orvex::util::wipe(text);
  EXPECT_EQ(text, std::string(8, '\0'));
  EXPECT_EQ(std::string(buffer, 40), std::string(40, '\0'));  // within the capacity

  std::string kept = copy;
  orvex::util::assignSecret(kept, kept);
  EXPECT_EQ(kept, copy);

  orvex::Values record;
  record["a"]["b"].append(copy);
  record["c"] = copy;
  record["n"] = 7;
  orvex::util::wipe(record);
  EXPECT_EQ(record["a"]["b"][0].asString(), std::string(copy.size(), '\0'));
  EXPECT_EQ(record["c"].asString(), std::string(copy.size(), '\0'));
  EXPECT_EQ(record["n"].asInt(), 7);
}

// A wrong password fails at the tag check, a missing file after the key was
// made: the password-derived key is wiped on both ways out.
TEST(SecretWipe, PasswordDerivedKeyIsWipedWhenLoadingFails) {
  const LogCapture log;
  TempDir dir;
  const std::string prefix = dir.file("id.key");
  orvex::util::storeKeys(KeyPair("public key", secret(64)), prefix, "right password");

  const std::string wrong_key = orvex::generateKeyFromPassword(prefix, "wrong password");
  {
    const FreedMemoryWatch watch(wrong_key);
    EXPECT_THROW(orvex::util::loadKeys(prefix, "wrong password"), orvex::Exception);
    EXPECT_EQ(watch.newBlocks() + watch.mallocBlocks(), 0u) << "wrong password";
  }
  ASSERT_EQ(std::remove((prefix + "priv").c_str()), 0);
  const std::string right_key = orvex::generateKeyFromPassword(prefix, "right password");
  {
    const FreedMemoryWatch watch(right_key);
    EXPECT_THROW(orvex::util::loadKeys(prefix, "right password"), orvex::IOException);
    EXPECT_EQ(watch.newBlocks() + watch.mallocBlocks(), 0u) << "missing private key file";
  }
}

// The record of the key cache holds the keys as Base64 text while it is
// encoded and sealed. (JsonCpp's writer makes short-lived string copies of
// its own, out of reach; the record itself is JsonCpp's malloc memory.)
TEST(SecretWipe, KitStateRecordIsWipedAfterSealing) {
  orvex::kova::SymKeyCache cache;
  const std::string key_text =
      orvex::util::base64::encode(cache.getCurrentLocalSymKey("namespace").key());
  orvex::kova::ReplayProtector protector(16);
  std::ostringstream out;
  {
    const FreedMemoryWatch watch(key_text);
    orvex::kova::saveKitState(out, std::string(32, 'p'), cache, protector);
    EXPECT_EQ(watch.mallocBlocks(), 0u);
  }
  EXPECT_FALSE(out.str().empty());
}

// The client's request to the key server carries the API key, and the
// revocation password when it registers. The server here never answers.
class RequestSecrets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certificates_ = new TlsTestCertificates(); }
  static void TearDownTestSuite() {
    delete certificates_;
    certificates_ = nullptr;
  }

  void SetUp() override {
    server_ =
        std::make_unique<TlsTestServer>(certificates_->server.pem(), certificates_->server.keyPem(),
                                        TlsTestServer::Behaviour{{}, true});
    writeTrustStore(dir_.file("trust.p12"), "pw", certificates_->ca);
  }

  PublicKeyLookup lookup(const std::string& api_key) const {
    return PublicKeyLookup("https://127.0.0.1:" + std::to_string(server_->port()), api_key,
                           KeyStore(dir_.file("trust.p12"), "pw"), TIMEOUT);
  }

  static constexpr std::chrono::milliseconds TIMEOUT{300};
  static TlsTestCertificates* certificates_;
  TempDir dir_;
  std::unique_ptr<TlsTestServer> server_;
  LogCapture log_;  // the failed exchanges are logged
};

TlsTestCertificates* RequestSecrets::certificates_ = nullptr;

TEST_F(RequestSecrets, RequestTextIsWipedAfterTheExchange) {
  const std::string password = secret(48);
  const std::string body = "{\"revpass\" : \"" + password + "\"}";
  SSLClientOptions options;
  options.trusted_certificates = {certificates_->ca.der};
  options.use_system_roots = false;
  options.timeout = TIMEOUT;
  const FreedMemoryWatch watch(password);
  EXPECT_EQ(SSLClient::get("127.0.0.1", server_->port(), PublicKeyLookup::REGISTER_USER_PATH,
                           PublicKeyLookup::CONTENT_TYPE, body, options),
            "");
  EXPECT_EQ(watch.newBlocks() + watch.mallocBlocks(), 0u);
}

// The JSON body is JsonCpp's malloc memory; the encoded text is wiped by the
// HTTPS client (see above). JsonCpp's writer keeps short-lived copies of its
// own, which are out of reach.
TEST_F(RequestSecrets, RequestBodiesAreWipedAfterTheExchange) {
  const std::string api_key = secret(48);
  const PublicKeyLookup client = lookup(api_key);
  {
    const FreedMemoryWatch watch(api_key);
    EXPECT_THROW(client.fetch("~" + std::string(40, 'a')), orvex::Exception);
    EXPECT_EQ(watch.mallocBlocks(), 0u) << "look-up";
  }
  const std::string password = secret(48);
  {
    const FreedMemoryWatch watch(password);
    EXPECT_THROW(client.registerUID("~" + std::string(40, 'b'), password), orvex::Exception);
    EXPECT_EQ(watch.mallocBlocks(), 0u) << "registration";
  }
}

}  // namespace
}  // namespace kova_test
