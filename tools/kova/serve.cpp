// kova serve: the message service and the key server for local use.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "client_config.h"
#include "command.h"
#include "serve_directory.h"
#include "servers.h"

namespace kova_cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* NAME = "serve";
constexpr const char* DATA = "--data";
constexpr const char* LISTEN = "--listen";
constexpr const char* RELAY_PORT = "--relay-port";
constexpr const char* KEYSERVER_PORT = "--keyserver-port";
constexpr const char* IDENTITIES = "--identities";

constexpr const char* DEFAULT_HOST = "127.0.0.1";
constexpr unsigned short DEFAULT_RELAY_PORT = 7700;
constexpr unsigned short DEFAULT_KEYSERVER_PORT = 7701;
// 253 characters is the longest a DNS name may be.
constexpr std::size_t MAX_HOST_LENGTH = 253;

// Printed once both servers listen and client.config is written; scripts
// and tests wait for it.
constexpr const char* READY_LINE = "Ready. Stop with Ctrl-C.";

const std::string HELP =
    R"(usage: kova serve --data DIR [--listen HOST] [--relay-port P] [--keyserver-port P]
                  [--identities DIR]

Runs the message service (kova-relay) and the key server (kova-keyserver) for
local use and writes DIR/client.config, a complete configuration for KovaKit
and for the other kova commands. Both servers stop on Ctrl-C or SIGTERM; if one
of them stops by itself, the other is stopped too and kova exits with status 1.

On the first start in DIR it makes, with random values and mode 0600:
  DIR/relay.keys           the message service's API key pair
  DIR/keyserver.api-key    the key server's API key
  DIR/truststore.password  the password of the trust store the key server
                           gives clients (DIR/keyserver/truststore.p12)
and the key server makes its certificate authority and its transparency log
key (this takes a moment); the log's public key, for clients that check the
log (key_transparency_log_key), is DIR/keyserver/log.pub.
Later starts reuse them, so users registered earlier stay registered.

Options:
  --data DIR             the servers' state and secrets (made if missing)
  --listen HOST          host name or IPv4 address both servers listen on and
                         clients connect to (default 127.0.0.1)
  --relay-port P         message service port (default 7700; 0 picks a free one)
  --keyserver-port P     key server port (default 7701; 0 picks a free one)
  --identities DIR       where the users' key files and key stores go, one set
                         per UID (default DIR/identities)

Example:
  kova serve --data ~/kova-servers
  kova init --config ~/kova-servers/client.config --uid UID
)";

// The parsed command line; identities stays empty unless given, and ServeDirectory then uses
// DIR/identities.
struct ServeOptions {
  std::string data;
  std::optional<std::string> identities;
  std::string host = DEFAULT_HOST;
  unsigned short relayPort = DEFAULT_RELAY_PORT;
  unsigned short keyServerPort = DEFAULT_KEYSERVER_PORT;
};

// Clients must reach the servers at HOST and verify the key server's
// certificate for it, so a wildcard address will not do; the name also goes
// into client.config, so only name characters are taken.
std::string checkHost(const std::string& host) {
  const bool wellFormed =
      host.size() <= MAX_HOST_LENGTH && host.front() != '-' && host.front() != '.' &&
      std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
      });
  if (!wellFormed || host == "0.0.0.0") {
    throw UsageError(std::string(LISTEN) +
                     " needs a host name or IPv4 address that clients can reach, not '" + host +
                     "'");
  }
  return host;
}

// Options not given keep the ServeOptions defaults; paths are made absolute, so what the servers
// are given and what client.config records does not depend on a working directory.
ServeOptions parse(const std::vector<std::string>& words) {
  const Arguments args(words, {DATA, LISTEN, RELAY_PORT, KEYSERVER_PORT, IDENTITIES});
  ServeOptions options;
  options.data = absolutePath(DATA, args.require(DATA));
  if (auto identities = args.get(IDENTITIES))
    options.identities = absolutePath(IDENTITIES, *identities);
  if (auto host = args.get(LISTEN)) options.host = checkHost(*host);
  if (auto port = args.get(RELAY_PORT)) options.relayPort = parsePort(RELAY_PORT, *port);
  if (auto port = args.get(KEYSERVER_PORT))
    options.keyServerPort = parsePort(KEYSERVER_PORT, *port);
  return options;
}

// Prepares DIR, starts both servers, writes client.config, prints where everything is and then
// waits until a signal asks to stop or a server ends.
int run(const std::vector<std::string>& words) {
  const ServeOptions options = parse(words);
  // Signals are watched before any child exists, so none is missed.
  SignalWatch signals;
  // Declared before servers, so it is destroyed after them and the lock on DIR is held until the
  // servers have been stopped; a second kova serve on the same DIR fails here, before any child
  // starts.
  const ServeDirectory directory(options.data, options.identities);

  LocalServers servers;
  // False means a stop was asked for while starting; whatever server had already started is
  // stopped before the failure is thrown.
  if (!servers.start(signals, directory,
                     {options.host, options.relayPort, options.keyServerPort})) {
    servers.stop(std::string("kova ") + NAME);
    throw Failure("stopped before the servers were ready");
  }
  // Written only now, since with port 0 the ports are known only once the servers report them.
  const std::string config = servers.writeClientConfiguration(directory);

  // The ports shown are the reported ones, not the options; READY_LINE comes last and std::endl
  // flushes it, so a script waiting for it sees it at once.
  std::cout << "Message service  kova-relay on " << options.host << ":" << servers.relayPort()
            << " (pid " << servers.relay().pid() << ", data in "
            << directory.file(ServeDirectory::RELAY_DATA) << ")\n"
            << "Key server       kova-keyserver on https://" << options.host << ":"
            << servers.keyServerPort() << " (pid " << servers.keyServer().pid() << ", data in "
            << directory.file(ServeDirectory::KEYSERVER_DATA) << ")\n"
            << "Trust store      " << trustStorePath(directory) << "\n"
            << "Log key          "
            << directory.file(ServeDirectory::KEYSERVER_DATA) + "/" +
                   ServeDirectory::LOG_PUBLIC_KEY_FILE
            << " (key_transparency_log_key; log origin " << options.host
            << ServeDirectory::LOG_ORIGIN_SUFFIX << ")\n"
            << "Secrets (0600)   " << directory.file(ServeDirectory::RELAY_KEYS_FILE) << ", "
            << directory.file(ServeDirectory::KEYSERVER_API_KEY_FILE) << ", "
            << directory.file(ServeDirectory::TRUST_STORE_PASSWORD_FILE) << "\n"
            << "Identities       " << directory.identities()
            << " (key files and key stores, one set per UID)\n"
            << "Client config    " << config << "\n"
            << "Try:             kova init --config " << config << " --uid UID\n"
            << READY_LINE << std::endl;

  // No progress bar, output lines dropped, done never true and no deadline: this returns only the
  // server that ended by itself, or nullptr once a stop signal came.
  ChildProcess* ended = watch(
      signals, servers.children(), nullptr, [](ChildProcess&, const std::string&) {},
      [] { return false; });
  if (ended != nullptr) {
    // The ended server's own status is put into the message here, because stop() does not report a
    // server that had already ended and then reports only the other one if it fails to stop
    // cleanly.
    const std::string what = ended->name() + " stopped (" + ended->howItEnded() + ")";
    servers.stop(std::string("kova ") + NAME);
    throw Failure(what + "; the other server was stopped too");
  }
  std::cout << "Stopping the servers." << std::endl;
  // Reached after a stop signal: EXIT_OK only if both servers ended cleanly.
  return servers.stop(std::string("kova ") + NAME) ? EXIT_OK : EXIT_FAILURE_STATUS;
}

// Makes the command known as NAME with its one-line summary, HELP and run.
const Registration registration{
    {NAME, "run the message service and the key server for local use", HELP, run}};

}  // namespace
}  // namespace kova_cli
