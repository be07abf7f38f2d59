/*
 * Builds one side of a test session. The message client points at a local port where nothing
 * listens. An afterPut hook copies each put's target and payload into sent_ under mutex_, so tests
 * read what the side would have sent through sent() and lastSent(), while the hook may run on the
 * client's own thread.
 */
#include "engine_rig.h"

#include <gtest/gtest.h>

#include "orvex/hook.h"

namespace kova_test {

Side::Side(const std::string& id, int rsaKey)
    : uid(id), credentials(sessionCredentials(id, rsaKey)) {
  orvex::Values options;
  options["host"] = "127.0.0.1";
  options["port"] = 9;  // discard: nothing answers, the client retries quietly
  outbox.setAPIKeys(std::string(32, 'p'), std::string(32, 's'), options);
  outbox.hooks().afterPut(
      orvex::outbox::Filter::NO_FILTER,
      orvex::outbox::Hook([this](const orvex::Values& payload, const orvex::Values& putOptions,
                                 const orvex::outbox::Callback&) {
        // The hook and the test's readers share sent_, so both take mutex_.
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.emplace_back(putOptions.getString("to"), payload);
      }));
  outbox.startWithUID(uid);
}

orvex::Values Side::from() const { return orvex::Values::init("from", uid); }

std::vector<std::pair<std::string, orvex::Values>> Side::sent() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy, so callers can iterate it while later puts arrive.
  return sent_;
}

orvex::Values Side::lastSent() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (sent_.empty()) {
    ADD_FAILURE() << uid << " sent nothing";
    return orvex::Values();
  }
  return sent_.back().second;
}

}  // namespace kova_test
