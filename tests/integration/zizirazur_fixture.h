#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "integration/keyserver_fixture.h"
#include "integration/outbox_relay_harness.h"
#include "orvex/exception.h"
#include "orvex/inbox.h"
#include "orvex/values.h"
#include "orvex/zizirazur.h"

namespace kova_test {

// Session-layer settings of one identity in a test.
struct SessionSettings {
  bool certificateExchange = false;
  bool keyLookup = true;
  bool automaticRekeying = true;
  int keyValidity = 10;
  long handshakeTimeoutMs = 10000;
};

// Payload records and their metadata delivered to an inbox, awaited with a
// time limit.
class Inbound {
 public:
  orvex::outbox::Inbox inbox();
  // True once `count` records have arrived, false after `limit`.
  bool await(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(15));
  std::vector<orvex::Values> payloads();
  std::vector<orvex::Values> metadata();
  std::vector<std::string> texts();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<orvex::Values> payloads_;  // guarded by mutex_
  std::vector<orvex::Values> metadata_;  // guarded by mutex_
};

// Errors handed to the error callbacks of sends.
class Errors {
 public:
  std::function<void(const orvex::Exception&)> callback();
  bool await(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(15));
  std::vector<std::string> messages();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> messages_;  // guarded by mutex_
};

// A key server and a message service on loopback for each test, and
// configuration files for the identities of the test.
class ZizirazurTest : public KeyServerTest {
 public:
  static constexpr const char* PASSWORD = "password of the identity";

 protected:
  void SetUp() override;

  // Writes the configuration file of identity `name` and returns its path.
  std::string configFile(const std::string& name, const SessionSettings& settings = {});
  std::unique_ptr<orvex::cryptobox::Zizirazur> open(const std::string& uid, const std::string& name,
                                                    const SessionSettings& settings = {},
                                                    const std::string& password = PASSWORD);
  // Starts each and returns once every one is bound at the message service:
  // a record put to a UID before its link is up goes to the links already
  // bound to it (an observer's) and is not sent again.
  void startAll(const std::vector<orvex::cryptobox::Zizirazur*>& sessions);

  std::unique_ptr<RelayHarness> relay_;
};

}  // namespace kova_test
