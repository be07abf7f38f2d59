/*
 * Implements the collectors and session setup of the fixture. Inbound and Errors append whatever
 * their callbacks receive under a mutex and wake a condition variable, so a test thread can wait
 * with a time limit for a count and then take a copy. ZizirazurTest brings up a relay after the
 * key server, writes each identity's settings as key=value lines aimed at that relay, opens
 * sessions from those files, and starts them.
 */
#include "integration/zizirazur_fixture.h"

#include <fstream>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kova_test {

orvex::outbox::Inbox Inbound::inbox() {
  // The returned inbox captures this, so the Inbound must outlive every delivery to it.
  return orvex::outbox::Inbox([this](const orvex::Values& payload, const orvex::Values& metadata) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Payload and metadata are pushed under one lock, so index i of each belongs to the same
    // delivery.
    payloads_.push_back(payload);
    metadata_.push_back(metadata);
    changed_.notify_all();
  });
}

bool Inbound::await(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate returns true at once if the count was already reached, and guards against
  // spurious wakeups.
  return changed_.wait_for(lock, limit, [&] { return payloads_.size() >= count; });
}

std::vector<orvex::Values> Inbound::payloads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return payloads_;
}

std::vector<orvex::Values> Inbound::metadata() {
  std::lock_guard<std::mutex> lock(mutex_);
  return metadata_;
}

std::vector<std::string> Inbound::texts() {
  std::vector<std::string> result;
  // Works on a copy taken under the lock, so delivery goes on while this loop runs.
  for (const orvex::Values& payload : payloads()) result.push_back(payload.getString("text"));
  return result;
}

std::function<void(const orvex::Exception&)> Errors::callback() {
  return [this](const orvex::Exception& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(error.what());
    changed_.notify_all();
  };
}

bool Errors::await(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return messages_.size() >= count; });
}

std::vector<std::string> Errors::messages() {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

void ZizirazurTest::SetUp() {
  KeyServerTest::SetUp();
  // A fresh relay per test, created after the base SetUp has started the key server.
  relay_ = std::make_unique<RelayHarness>();
}

std::string ZizirazurTest::configFile(const std::string& name, const SessionSettings& settings) {
  orvex::PropertyStore store = configuration(settings.certificateExchange);
  store.set("certificate_exchange_keystore", clientDir() + "/" + name + "-exchange.p12");
  store.set("public_key_lookup_enabled", settings.keyLookup ? "true" : "false");
  store.set("automatic_rekeying", settings.automaticRekeying ? "true" : "false");
  store.set("backend_IP", "127.0.0.1");
  store.set("backend_port", std::to_string(relay_->port()));
  // The entries below override the values from configuration().
  store.set("cache_expiration", "-1");
  store.set("default_key_validity", std::to_string(settings.keyValidity));
  store.set("private_api_key", KEYS_A.privateKey);
  store.set("public_api_key", KEYS_A.publicKey);
  store.set("require_signed_keys", "false");
  store.set("handshake_timeout", std::to_string(settings.handshakeTimeoutMs));
  std::string content;
  for (const auto& [key, value] : store.entries()) content += key + "=" + value.text() + "\n";
  const std::string path = clientDir() + "/" + name + ".config";
  writeFile(path, content);
  return path;
}

std::unique_ptr<orvex::cryptobox::Zizirazur> ZizirazurTest::open(const std::string& uid,
                                                                 const std::string& name,
                                                                 const SessionSettings& settings,
                                                                 const std::string& password) {
  // Each call rewrites the configuration file for `name` before the session reads it.
  return std::make_unique<orvex::cryptobox::Zizirazur>(uid, password, configFile(name, settings));
}

void ZizirazurTest::startAll(const std::vector<orvex::cryptobox::Zizirazur*>& sessions) {
  // Capture starts before any start() so that no connection line is missed; one line per session
  // is awaited.
  LogCapture capture;
  for (orvex::cryptobox::Zizirazur* session : sessions) session->start();
  ASSERT_TRUE(
      awaitLogged(capture, "Message service connected.", static_cast<int>(sessions.size())));
}

}  // namespace kova_test
