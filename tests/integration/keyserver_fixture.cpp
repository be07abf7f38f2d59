/*
 * Runs a kova-keyserver child process per test on loopback and builds the clients, settings and
 * raw TLS exchanges that reach it. SetUp sets up PostgreSQL before startServer because
 * serverArguments adds the --store option only when postgres_ exists. url() reads the port of the
 * server running at the time of the call, so objects built after a restart follow the new port.
 * Stored revocation hashes come from PostgreSQL when it is in use, and otherwise from the users.db
 * SQLite file in the data directory, read through a Python script.
 */
#include "keyserver_fixture.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>

#include "orvex/text.h"
#include "support/python.h"

namespace kova_test {

void KeyServerTest::SetUp() {
  std::filesystem::create_directories(clientDir() + "/stores");
  if (keyserverSuitesOnPostgres()) {
    std::string missing;
    // Skipping here returns from SetUp before any server starts.
    if (!PostgresServer::installed(&missing)) GTEST_SKIP() << missing;
    postgres_ = std::make_unique<PostgresServer>();
    database_ = postgres_->createDatabase();
  }
  startServer();
}

std::vector<std::string> KeyServerTest::serverArguments(unsigned short port) const {
  std::vector<std::string> arguments{toolPath("kova-keyserver"),
                                     "--listen",
                                     "127.0.0.1:" + std::to_string(port),
                                     "--data",
                                     dataDir(),
                                     "--api-key",
                                     API_KEY,
                                     "--trust-store-password",
                                     TRUST_STORE_PASSWORD};
  // Without PostgreSQL no --store is passed, and the users end up in users.db in the data
  // directory.
  if (postgres_) arguments.insert(arguments.end(), {"--store", postgres_->url(database_)});
  return arguments;
}

void KeyServerTest::startServer() {
  // Resetting first ends the old process before a new one opens the same data directory.
  server_.reset();
  server_ = std::make_unique<ServerProcess>(serverArguments());
}

std::vector<std::string> KeyServerTest::storedRevocationHashes() const {
  std::vector<std::string> hashes;
  if (postgres_) {
    for (const auto& row :
         postgres_->query(database_, "SELECT revpass_hash FROM keyserver_users ORDER BY uid"))
      hashes.push_back(row.at(0));
    return hashes;
  }
  // The script takes the database path from stdin rather than from its arguments.
  const std::string read = R"PY(
import sqlite3, sys
for (text,) in sqlite3.connect(sys.stdin.read()).execute(
        "SELECT revpass_hash FROM users ORDER BY uid"):
    print(text)
)PY";
  std::string lines = runPython(read, dataDir() + "/users.db");
  // Splits the output at each newline. print ends every row with one, so every row is taken and no
  // empty entry is added.
  for (std::size_t start = 0, end; (end = lines.find('\n', start)) != std::string::npos;
       start = end + 1)
    hashes.push_back(lines.substr(start, end - start));
  return hashes;
}

std::string KeyServerTest::url() const {
  return "https://127.0.0.1:" + std::to_string(server_->port());
}

orvex::cryptobox::KeyStore KeyServerTest::trustStore() const {
  return orvex::cryptobox::KeyStore(trustStorePath(), TRUST_STORE_PASSWORD);
}

orvex::cryptobox::PublicKeyLookup KeyServerTest::lookup(const std::string& api_key) const {
  // Uses the 20000 ms TIMEOUT for every call of this client.
  return orvex::cryptobox::PublicKeyLookup(url(), api_key, trustStore(), TIMEOUT);
}

orvex::PropertyStore KeyServerTest::configuration(bool certificate_exchange) const {
  orvex::PropertyStore store;
  store.set("certificate_exchange_enabled", certificate_exchange ? "true" : "false");
  store.set("certificate_exchange_keystore", clientDir() + "/exchange.p12");
  store.set("public_key_lookup_enabled", "true");
  store.set("kdi_key_stores_path", clientDir() + "/stores");
  store.set("key_path", clientDir());
  store.set("signing_key_alias", "signing");
  store.set("trust_store", trustStorePath());
  store.set("trust_store_password", TRUST_STORE_PASSWORD);
  // The URL is fixed when the store is built, so settings made before a restart on another port
  // keep the old port.
  store.set("public_key_lookup_url", url());
  store.set("key_dist_credentials", API_KEY);
  return store;
}

std::string KeyServerTest::rawExchange(const std::string& bytes) const {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ssl::context context(asio::ssl::context::tls_client);
  // The server is verified against the authority file in its own data directory.
  context.load_verify_file(dataDir() + "/ca.pem");
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, context);
  stream.set_verify_mode(asio::ssl::verify_peer);
  boost::system::error_code ec;
  stream.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), server_->port()}, ec);
  // The handshake runs only if connect succeeded. A failure of either ends up in the same ec.
  if (!ec) stream.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return "handshake failed: " + ec.message();
  asio::write(stream, asio::buffer(bytes), ec);
  if (ec) return "write failed: " + ec.message();
  std::string answer;
  // Reads until the server closes. The end-of-stream or truncation error is ignored whenever any
  // bytes arrived.
  asio::read(stream, asio::dynamic_buffer(answer), ec);  // until the server closes
  if (answer.empty()) return "read failed: " + ec.message();
  return answer;
}

std::string KeyServerTest::statusLine(const std::string& answer) {
  // Without a CRLF, find returns npos and the whole answer is returned.
  return answer.substr(0, answer.find("\r\n"));
}

std::string KeyServerTest::newUid() {
  // Returns 41 characters: "~" followed by 40 lowercase hex digits.
  return "~" + orvex::util::random::generateString(40, "0123456789abcdef");
}

}  // namespace kova_test
