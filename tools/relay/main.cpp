// kova-relay: the reference message service.
//
//   kova-relay --listen HOST:PORT --keys FILE --data DIR [options]
//
// Prints "listening on HOST:PORT" once the port is bound, serves until
// SIGINT or SIGTERM and exits 0; exits 1 when it cannot start and 2 on a
// command-line error.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <csignal>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "key_ring.h"
#include "record_store.h"
#include "relay.h"
#include "relay_log.h"
#include "relay_options.h"
#include "server.h"
#include "sqlite_db.h"
#include "unit_store.h"

namespace {

constexpr const char* DATABASE_FILE = "relay.db";

int serve(const orvex::relay::RelayOptions& options) {
  using namespace orvex::relay;
  const KeyRing keys = KeyRing::load(options.keysFile);
  std::filesystem::create_directories(options.dataDir);
  Database db((std::filesystem::path(options.dataDir) / DATABASE_FILE).string());
  RecordStore records(db);
  UnitStore units(db);
  boost::asio::io_context io(1);
  Relay relay(keys, records, units,
              [&io](std::function<void()> task) { boost::asio::post(io, std::move(task)); });
  Server server(io, options.host, options.port, relay, records, options.retention,
                options.queueLimit);
  server.start();
  std::cout << "listening on " << options.host << ":" << server.port() << std::endl;
  logLine(Severity::kInfo,
          std::to_string(keys.size()) + " API key pair(s), data in " + options.dataDir);
  // Every handler catches what it expects; should anything else escape one,
  // it is logged and the loop goes on serving the other links.
  for (;;) {
    try {
      io.run();
      return 0;
    } catch (const std::exception& e) {
      logLine(Severity::kError, std::string("unexpected failure: ") + e.what());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvex::relay;
  // A peer that vanishes mid-write must cost an error code, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  RelayOptions options;
  try {
    options = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "kova-relay: " << e.what() << "\n" << usage();
    return 2;
  }
  if (options.help) {
    std::cout << usage();
    return 0;
  }
  setLogThreshold(options.verbose ? Severity::kDebug : Severity::kWarning);
  try {
    return serve(options);
  } catch (const std::exception& e) {
    logLine(Severity::kError, e.what());
    return 1;
  }
}
