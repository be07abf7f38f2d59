/*
 * Supports the Kit integration tests. Policy is a whitelist callback that records each (uid,
 * namespace, key ID) question under a mutex, wakes anyone waiting for questions, and can hold back
 * its answer until release() or 60 s pass. Outcomes collects the text of asynchronous decryption
 * successes and errors and lets a test wait for a total count. KitIntegrationTest starts a key
 * server process and a relay for each test, writes a per-UID configuration pointing at them, and
 * builds Kits or bare session layers from that file. Free helpers read or replace JSON members of
 * protected messages and poll for states no callback reports.
 */
#include "integration/kit_fixture.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include "orvex/text.h"
#include "orvex/values.h"

namespace kova_test {

orvex::kova::Whitelist Policy::whitelist() {
  return orvex::kova::Whitelist(
      [this](const std::string& uid, const std::string& ns, const std::string& keyID) {
        std::unique_lock<std::mutex> guard(lock_);
        questions_.emplace_back(uid, ns, keyID);
        // Notified before any stall so awaitQuestions() sees the question even while the answer is
        // withheld.
        asked_.notify_all();
        // The wait gives up lock_, letting release() and readers in; `admit` is read only after it
        // ends, so a test may change it while the question is held.
        asked_.wait_for(guard, std::chrono::seconds(60), [this] { return !stall.load(); });
        return admit.load();
      },
      nullptr);
}

std::vector<Policy::Question> Policy::questions() const {
  std::lock_guard<std::mutex> guard(lock_);
  return questions_;
}

std::size_t Policy::count() const { return questions().size(); }

std::size_t Policy::count(const std::string& keyID) const {
  std::size_t n = 0;
  // The comparison adds 1 per matching key ID and 0 otherwise.
  for (const Question& question : questions()) n += std::get<2>(question) == keyID;
  return n;
}

void Policy::release() {
  std::lock_guard<std::mutex> guard(lock_);
  // Cleared under lock_ so a callback between checking `stall` and starting to wait cannot miss
  // this notification.
  stall = false;
  asked_.notify_all();
}

bool Policy::awaitQuestions(std::size_t n) const {
  std::unique_lock<std::mutex> guard(lock_);
  // False if fewer than n questions have arrived after 10 s; questions asked before the call count
  // too.
  return asked_.wait_for(guard, std::chrono::seconds(10), [&] { return questions_.size() >= n; });
}

orvex::kova::KovaKit::DecryptSuccess Outcomes::success() {
  // Both callbacks capture this, so the Outcomes must outlive every call they are passed to.
  return [this](const orvex::kova::Message& m) { add(&successes_, m.secretData()); };
}

orvex::kova::KovaKit::Failure Outcomes::failure() {
  return [this](const orvex::Exception& e) { add(&errors_, e.what()); };
}

bool Outcomes::await(std::size_t count) {
  std::unique_lock<std::mutex> guard(lock_);
  // Successes and errors count together: await(50) returns once any mix of 50 results has arrived.
  return changed_.wait_for(guard, std::chrono::seconds(20),
                           [&] { return successes_.size() + errors_.size() >= count; });
}

std::vector<std::string> Outcomes::successes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return successes_;
}

std::vector<std::string> Outcomes::errors() const {
  std::lock_guard<std::mutex> guard(lock_);
  return errors_;
}

void Outcomes::add(std::vector<std::string>* list, const std::string& text) {
  // Notified under the lock: a waiter that returns may destroy this.
  std::lock_guard<std::mutex> guard(lock_);
  list->push_back(text);
  changed_.notify_all();
}

void KitIntegrationTest::SetUp() {
  // Port 0 lets the operating system choose the listening port, which configure() later reads back
  // from the process.
  keyServer_ = std::make_unique<ServerProcess>(std::vector<std::string>{
      toolPath("kova-keyserver"), "--listen", "127.0.0.1:0", "--data", dir_.file("keyserver"),
      "--api-key", API_KEY, "--trust-store-password", TRUST_STORE_PASSWORD});
  relay_ = std::make_unique<RelayHarness>();
}

std::string KitIntegrationTest::newUid() {
  // Appended, not `"~" + ...`: GCC 12 warns falsely (-Wrestrict) on that in Release.
  std::string uid = "~";
  uid += orvex::util::random::generateString(40, "0123456789abcdef");
  return uid;
}

std::string KitIntegrationTest::configure(const std::string& uid, const KitOptions& options) {
  // Characters 1 to 12 of the UID, skipping the "~": "~0123456789abcdef…" gives
  // users/0123456789ab.
  const std::string home = dir_.file("users/" + uid.substr(1, 12));
  std::filesystem::create_directories(home + "/stores");
  const std::string path = home + "/kit.config";
  // The stream closes when this function returns, so the file is complete before the caller hands
  // the path on.
  std::ofstream out(path);
  out << "automatic_rekeying=true\n"
      << "backend_IP=127.0.0.1\n"
      << "backend_port=" << relay_->port() << "\n"
      << "cache_expiration=" << options.cacheExpiration << "\n"
      << "certificate_exchange_keystore=" << home << "/exchange.p12\n"
      << "certificate_exchange_enabled=false\n"
      << "default_key_validity=10\n"
      << "kdi_key_stores_path=" << home << "/stores\n"
      << "key_dist_credentials=" << API_KEY << "\n"
      << "key_path=" << home << "\n"
      << "private_api_key="
      << (options.wrongApiKeys ? std::string(32, 'x') : KEYS_A.privateKey) << "\n"
      << "public_api_key=" << (options.wrongApiKeys ? std::string(32, 'y') : KEYS_A.publicKey)
      << "\n"
      << "public_key_lookup_enabled=true\n"
      << "public_key_lookup_url=https://127.0.0.1:"
      << (options.lookupPort != 0 ? options.lookupPort : keyServer_->port()) << "\n"
      << "require_signed_keys=false\n"
      << "signing_key_alias=signing\n"
      << "trust_store=" << dir_.file("keyserver") << "/truststore.p12\n"
      << "trust_store_password=" << TRUST_STORE_PASSWORD << "\n"
      << "handshake_timeout=10000\n"
      << "automatic_query_enabled=" << (options.automaticQuery ? "true" : "false") << "\n"
      << "automatic_query_timeout=" << options.timeout << "\n"
      << "persistence_path=" << options.persistencePath << "\n"
      << "persistence_password=state password\n"
      << "nonce_validator_window_size=64\n"
      << "key_relay_enabled=" << (options.keyRelay ? "true" : "false") << "\n";
  // Written only when the option departs from its field's default.
  if (!options.persistenceSync) out << "persistence_sync=false\n";
  if (options.automaticGroupRekeying) out << "automatic_group_rekeying=true\n";
  return path;
}

std::unique_ptr<orvex::kova::KovaKit> KitIntegrationTest::kit(const std::string& uid,
                                                              Policy& policy,
                                                              const KitOptions& options) {
  // configure() runs first, so the file exists when the Kit reads it.
  return std::make_unique<orvex::kova::KovaKit>(uid, PASSWORD, policy.whitelist(),
                                                configure(uid, options));
}

std::unique_ptr<orvex::cryptobox::Zizirazur> KitIntegrationTest::session(const std::string& uid) {
  auto zizirazur =
      std::make_unique<orvex::cryptobox::Zizirazur>(uid, PASSWORD, configure(uid, KitOptions()));
  zizirazur->start();
  return zizirazur;
}

std::string keyIDOf(const std::string& text) {
  return orvex::util::json::decode(text).getString("KEY_ID");
}

std::string nonceOf(const std::string& text) {
  return orvex::util::json::decode(text).getString("NONCE");
}

std::string withMember(const std::string& text, const std::string& member,
                       const std::string& value) {
  orvex::Values values = orvex::util::json::decode(text);
  // Adds the member if absent, otherwise overwrites it.
  values[member] = value;
  return orvex::util::json::encode(values);
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition runs at least once, even with a zero limit; a false result after the deadline
  // ends the loop.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace kova_test
