#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cryptobox/crypto_cache.h"
#include "orvex/outbox.h"
#include "orvex/values.h"
#include "pki/credentials.h"
#include "session_test_util.h"

namespace kova_test {

// One side of a session in a unit test: an identity, a crypto cache and a
// message client started towards a port where nothing listens. Every put is
// captured at the "afterPut" hook point and held back, so a test can hand
// messages to the other side itself.
class Side {
 public:
  Side(const std::string& uid, int rsaKey);
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;

  const std::string uid;
  orvex::cryptobox::Credentials credentials;
  orvex::cryptobox::CryptoCache cache;
  orvex::outbox::Outbox outbox;

  // Metadata of a message from this side.
  orvex::Values from() const;
  // (target, payload) of every put so far.
  std::vector<std::pair<std::string, orvex::Values>> sent();
  // The payload of the last put; fails the test when there is none.
  orvex::Values lastSent();

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, orvex::Values>> sent_;
};

}  // namespace kova_test
