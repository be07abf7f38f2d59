#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "integration/outbox_relay_harness.h"
#include "orvex/kovakit.h"
#include "orvex/zizirazur.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace kova_test {

// The Kit's settings a test chooses; the session-layer settings always
// point at the test's servers.
struct KitOptions {
  KitOptions& noQuery() {
    automaticQuery = false;
    return *this;
  }
  KitOptions& limit(long milliseconds) {
    timeout = milliseconds;
    return *this;
  }
  KitOptions& relay() {
    keyRelay = true;
    return *this;
  }
  KitOptions& persist(std::string path) {
    persistencePath = std::move(path);
    return *this;
  }
  // Accepted nonces reach the operating system, not the disk, before a
  // decryption returns.
  KitOptions& noSync() {
    persistenceSync = false;
    return *this;
  }

  KitOptions& lookupsThrough(unsigned short port) {
    lookupPort = port;
    return *this;
  }
  KitOptions& cacheFor(long seconds) {
    cacheExpiration = seconds;
    return *this;
  }
  // A namespace's key is replaced when it has encrypted all it may.
  KitOptions& groupRekeying() {
    automaticGroupRekeying = true;
    return *this;
  }
  // An API key pair the message service does not know.
  KitOptions& unknownApiKeys() {
    wrongApiKeys = true;
    return *this;
  }

  bool automaticQuery = true;
  long timeout = 10000;
  unsigned short lookupPort = 0;  // 0: the key server itself
  long cacheExpiration = -1;      // seconds; -1: never
  std::string persistencePath;
  bool persistenceSync = true;
  bool keyRelay = false;
  bool automaticGroupRekeying = false;
  bool wrongApiKeys = false;
};

// A whitelist that records every question and answers `admit`; while
// `stall` is set it keeps the question open (no answer goes out) until
// release().
class Policy {
 public:
  using Question = std::tuple<std::string, std::string, std::string>;  // uid, ns, key ID

  orvex::kova::Whitelist whitelist();
  std::vector<Question> questions() const;
  std::size_t count() const;
  // Questions about `keyID` only (the whitelist is also asked before each
  // next key is given to a reader).
  std::size_t count(const std::string& keyID) const;
  // Returns once `n` questions were asked (false after 10 s).
  bool awaitQuestions(std::size_t n) const;

  // Ends every stalled question (and stalls no more); call it before the
  // Kit whose whitelist this is goes, since it waits for its questions.
  void release();

  std::atomic<bool> admit{true};
  std::atomic<bool> stall{false};

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable asked_;
  std::vector<Question> questions_;  // guarded by lock_
};

// Outcomes of asynchronous calls.
class Outcomes {
 public:
  orvex::kova::KovaKit::DecryptSuccess success();
  orvex::kova::KovaKit::Failure failure();
  bool await(std::size_t count);  // false after 20 s
  std::vector<std::string> successes() const;
  std::vector<std::string> errors() const;

 private:
  void add(std::vector<std::string>* list, const std::string& text);
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> successes_;  // guarded by lock_
  std::vector<std::string> errors_;     // guarded by lock_
};

// kova-relay and kova-keyserver on 127.0.0.1 with ephemeral ports, and Kits
// for fresh identities registered at that key server.
class KitIntegrationTest : public ::testing::Test {
 protected:
  static constexpr const char* API_KEY = "0123456789abcdef0123456789abcdef";
  static constexpr const char* TRUST_STORE_PASSWORD = "trust-store-secret";
  static constexpr const char* PASSWORD = "identity password";

  void SetUp() override;

  // A fresh UID: "~" and 40 hex digits.
  static std::string newUid();

  // Writes the configuration of `uid` (session layer and Kit) and returns
  // its path. Each UID has its own key directory.
  std::string configure(const std::string& uid, const KitOptions& options);

  std::unique_ptr<orvex::kova::KovaKit> kit(const std::string& uid, Policy& policy,
                                            const KitOptions& options = KitOptions());
  // A bare session layer for `uid`, started: a peer that speaks the key
  // sharing records directly.
  std::unique_ptr<orvex::cryptobox::Zizirazur> session(const std::string& uid);

  TempDir dir_;
  std::unique_ptr<ServerProcess> keyServer_;
  std::unique_ptr<RelayHarness> relay_;
};

// The KEY_ID and NONCE members of a protected message.
std::string keyIDOf(const std::string& text);
std::string nonceOf(const std::string& text);
// The text with one member replaced.
std::string withMember(const std::string& text, const std::string& member,
                       const std::string& value);

// Polls `condition` every few milliseconds until it holds (false after
// `limit`): for states no callback announces.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace kova_test
