#pragma once

#include <json/json.h>

#include <string>
#include <vector>

namespace kova_test {

// The origin of a test key server's log (it listens on 127.0.0.1).
constexpr const char* KEYSERVER_LOG_ORIGIN = "127.0.0.1/kova-keyserver";

// Runs keyserver_log_check.py against the key server on 127.0.0.1:`port`
// whose data directory is `data_dir`: it checks, independently of our code,
// the lookup proofs of `uids`, every entry, the consistency of every earlier
// size and the signatures, and reports what it saw ("size", "root",
// "checkpoint", "events" [[event, uid]...], "lookups" {uid: index},
// "errors" {case: error text}). Fails the test when a check fails.
Json::Value checkKeyServerLog(unsigned short port, const std::string& data_dir,
                              const std::string& api_key, const std::vector<std::string>& uids);

}  // namespace kova_test
