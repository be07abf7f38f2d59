#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "orvex/property_store.h"
#include "pki/key_store.h"
#include "pki/public_key_lookup.h"
#include "support/postgres_server.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace kova_test {

// A kova-keyserver on 127.0.0.1 with an ephemeral port and a fresh data
// directory for each test, and the client-side settings that reach it. On
// PostgreSQL (see keyserverSuitesOnPostgres()) each test has a PostgreSQL
// server of its own, with a fresh database that the key server keeps its
// users in; without PostgreSQL installed those tests are skipped.
class KeyServerTest : public ::testing::Test {
 protected:
  static constexpr const char* API_KEY = "0123456789abcdef0123456789abcdef";
  static constexpr const char* TRUST_STORE_PASSWORD = "trust-store-secret";
  static constexpr std::chrono::milliseconds TIMEOUT{20000};

  void SetUp() override;

  // (Re)starts the server on the same data directory.
  void startServer();
  // The command line of a key server on `port` (0: any) and the data
  // directory, on the suites' store.
  std::vector<std::string> serverArguments(unsigned short port = 0) const;
  // The stored revocation hashes, in UID order, from whichever store.
  std::vector<std::string> storedRevocationHashes() const;

  std::string dataDir() const { return dir_.file("server"); }
  std::string clientDir() const { return dir_.file("client"); }
  std::string trustStorePath() const { return dataDir() + "/truststore.p12"; }
  std::string url() const;

  orvex::cryptobox::KeyStore trustStore() const;
  orvex::cryptobox::PublicKeyLookup lookup(const std::string& api_key = API_KEY) const;

  // Settings for the identity classes; `certificate_exchange` chooses the
  // key store mode.
  orvex::PropertyStore configuration(bool certificate_exchange) const;

  // A fresh UID: "~" and 40 hex digits.
  static std::string newUid();

  // Sends `bytes` as they stand over TLS (trusting the server's authority),
  // all of them, and only then reads what the server answered until it
  // closes; returns it from its status line on, or what went wrong.
  std::string rawExchange(const std::string& bytes) const;
  // The status line of such an answer.
  static std::string statusLine(const std::string& answer);

  TempDir dir_;
  std::unique_ptr<PostgresServer> postgres_;  // only on PostgreSQL
  std::string database_;
  std::unique_ptr<ServerProcess> server_;
};

}  // namespace kova_test
