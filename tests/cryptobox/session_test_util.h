#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "orvex/values.h"
#include "pki/credentials.h"
#include "support/log_capture.h"

namespace kova_test {

// A UID for tests: "~" followed by 40 copies of `fill`.
std::string sessionUid(char fill);

// Path and password of a trust store holding the shared test root (made once
// per process).
const std::string& sessionTrustStorePath();
inline constexpr const char* SESSION_TRUST_STORE_PASSWORD = "trust-store";

// A local identity: a fresh elliptic-curve pair, fixed RSA test key
// `rsaKey` (0..3) with a certificate issued to `uid` by the shared test
// root, chain (own certificate, root) and the trust store above.
orvex::cryptobox::Credentials sessionCredentials(const std::string& uid, int rsaKey);

// Records delivered to an inbox, awaited with a time limit.
class Received {
 public:
  void add(const orvex::Values& payload, const orvex::Values& metadata);
  // The first `count` deliveries, or fewer once `limit` has passed.
  std::vector<std::pair<orvex::Values, orvex::Values>> wait(
      std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::size_t size();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<orvex::Values, orvex::Values>> items_;
};

}  // namespace kova_test
