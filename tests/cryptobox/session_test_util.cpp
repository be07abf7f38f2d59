/*
 * Builds test identities and collects deliveries for session tests. sessionCredentials issues a
 * certificate for the UID from the shared test root, then pairs it with a fresh elliptic-curve
 * pair and a trust store written once per process. Received stores payload/metadata pairs under a
 * mutex and wakes every waiter on each add.
 */
#include "session_test_util.h"

#include "pki/key_agreement.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace kova_test {

// For example, sessionUid('a') gives "~" followed by 40 'a's, 41 characters in all.
std::string sessionUid(char fill) { return "~" + std::string(40, fill); }

const std::string& sessionTrustStorePath() {
  // Both statics live until the process ends, so the trust-store file stays on disk; the lambda
  // runs only on the first call.
  static const TempDir dir;
  static const std::string path = [] {
    const std::string file = dir.file("truststore.p12");
    writeTrustStore(file, SESSION_TRUST_STORE_PASSWORD, TestPki::shared().root);
    return file;
  }();
  return path;
}

orvex::cryptobox::Credentials sessionCredentials(const std::string& uid, int rsaKey) {
  using namespace orvex::cryptobox;
  const TestPki& pki = TestPki::shared();
  const TestCert own = issueCert(pki.root, {.commonName = uid, .privateKey = testRsaKey(rsaKey)});
  return Credentials(uid, KeyAgreement::generateKeyPair(), own.key,
                     {Certificate(own.der), Certificate(pki.root.der)},
                     KeyStore(sessionTrustStorePath(), SESSION_TRUST_STORE_PASSWORD));
}

void Received::add(const orvex::Values& payload, const orvex::Values& metadata) {
  std::lock_guard<std::mutex> lock(mutex_);
  items_.emplace_back(payload, metadata);
  changed_.notify_all();
}

std::vector<std::pair<orvex::Values, orvex::Values>> Received::wait(
    std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns a copy of all items so far: this can be more than `count`, or fewer if `limit` passes
  // first.
  changed_.wait_for(lock, limit, [&] { return items_.size() >= count; });
  return items_;
}

std::size_t Received::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_.size();
}

}  // namespace kova_test
