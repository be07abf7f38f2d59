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
#include "progress.h"
#include "serve_directory.h"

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
constexpr std::size_t MAX_HOST_LENGTH = 253;

constexpr const char* RELAY_PROGRAM = "kova-relay";
constexpr const char* KEYSERVER_PROGRAM = "kova-keyserver";
// The key server's first start makes RSA keys, which may take a while on a
// slow or instrumented build.
constexpr std::chrono::seconds START_TIMEOUT{120};
constexpr int POLL_STEP_MS = static_cast<int>(Progress::TICK.count());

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
and the key server makes its certificate authority (this takes a moment).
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

// The reference servers are installed (and built) beside this program.
std::string besideThisProgram(const std::string& program) {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) throw Failure("cannot find this program's directory: " + error.message());
  const fs::path tool = self.parent_path() / program;
  if (::access(tool.c_str(), X_OK) != 0)
    throw Failure("cannot find " + program + " beside " + self.string());
  return tool.string();
}

// Watches the signals and every child's output until `until` says stop;
// meanwhile drains the children's output into `onLine` and turns the
// progress bar. Returns the child that ended by itself, if any.
template <typename OnLine>
ChildProcess* watch(SignalWatch& signals, const std::vector<ChildProcess*>& children,
                    Progress* progress, OnLine onLine, const std::function<bool()>& done,
                    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
  for (;;) {
    std::vector<pollfd> fds{{signals.fd(), POLLIN, 0}};
    for (ChildProcess* child : children) {
      if (child->outputFd() >= 0) fds.push_back({child->outputFd(), POLLIN, 0});
    }
    ::poll(fds.data(), fds.size(), POLL_STEP_MS);
    while (signals.take() != SignalWatch::Signal::kNone) {
    }
    for (ChildProcess* child : children) {
      for (const std::string& line : child->readLines()) onLine(*child, line);
    }
    for (ChildProcess* child : children) {
      if (child->exited()) return child;
    }
    if (signals.stopRequested() || done()) return nullptr;
    if (deadline && std::chrono::steady_clock::now() > *deadline) return nullptr;
    if (progress != nullptr) progress->tick();
  }
}

// Starts one server and waits for its "listening on" line. Returns its
// port, or nothing when a stop was asked for meanwhile.
std::optional<unsigned short> startServer(SignalWatch& signals,
                                          std::vector<std::unique_ptr<ChildProcess>>& running,
                                          const std::string& name,
                                          const std::vector<std::string>& argv,
                                          const std::string& progressMessage) {
  running.push_back(std::make_unique<ChildProcess>(name, argv));
  ChildProcess& server = *running.back();
  std::vector<ChildProcess*> all;
  for (auto& child : running) all.push_back(child.get());

  Progress progress(progressMessage);
  std::optional<unsigned short> port;
  ChildProcess* ended = watch(
      signals, all, &progress,
      [&](ChildProcess& child, const std::string& line) {
        if (&child == &server && !port) port = listeningPort(line);
      },
      [&] { return port.has_value(); }, std::chrono::steady_clock::now() + START_TIMEOUT);
  if (ended != nullptr) {
    progress.finish("failed");
    throw Failure(ended->name() + " stopped (" + ended->howItEnded() + ")" +
                  (ended == &server ? " before it was ready" : ""));
  }
  if (signals.stopRequested()) return std::nullopt;
  if (!port) {
    progress.finish("failed");
    throw Failure(name + " did not report that it is ready within " +
                  std::to_string(START_TIMEOUT.count()) + " s");
  }
  progress.finish("done");
  return port;
}

// Stops the servers, the last started first. True when every one ended
// cleanly. A server that had already ended was reported by the caller.
bool stopAll(std::vector<std::unique_ptr<ChildProcess>>& running) {
  bool clean = true;
  for (auto child = running.rbegin(); child != running.rend(); ++child) {
    const bool alreadyEnded = (*child)->exited();
    if (!(*child)->stop() || !(*child)->endedCleanly()) {
      clean = false;
      if (!alreadyEnded) {
        std::cerr << "kova serve: " << (*child)->name() << " did not stop cleanly ("
                  << (*child)->howItEnded() << ")" << std::endl;
      }
    }
  }
  running.clear();
  return clean;
}

int run(const std::vector<std::string>& words) {
  const ServeOptions options = parse(words);
  // Signals are watched before any child exists, so none is missed.
  SignalWatch signals;
  const ServeDirectory directory(options.data, options.identities);
  const std::string relay = besideThisProgram(RELAY_PROGRAM);
  const std::string keyserver = besideThisProgram(KEYSERVER_PROGRAM);

  std::vector<std::unique_ptr<ChildProcess>> running;
  // Whatever goes wrong below, the servers started so far are stopped.
  struct StopOnExit {
    std::vector<std::unique_ptr<ChildProcess>>& running;
    ~StopOnExit() {
      for (auto child = running.rbegin(); child != running.rend(); ++child) (*child)->stop();
    }
  } stopOnExit{running};

  const std::optional<unsigned short> relayPort =
      startServer(signals, running, RELAY_PROGRAM,
                  {relay, "--listen", options.host + ":" + std::to_string(options.relayPort),
                   "--keys", directory.file(ServeDirectory::RELAY_KEYS_FILE), "--data",
                   directory.file(ServeDirectory::RELAY_DATA)},
                  "Starting the message service");
  if (!relayPort) {
    stopAll(running);
    throw Failure("stopped before the servers were ready");
  }
  const std::optional<unsigned short> keyServerPort = startServer(
      signals, running, KEYSERVER_PROGRAM,
      {keyserver, "--listen", options.host + ":" + std::to_string(options.keyServerPort), "--data",
       directory.file(ServeDirectory::KEYSERVER_DATA), "--api-key-file",
       directory.file(ServeDirectory::KEYSERVER_API_KEY_FILE), "--trust-store-password-file",
       directory.file(ServeDirectory::TRUST_STORE_PASSWORD_FILE)},
      directory.keyServerIsNew()
          ? "Starting the key server (first start: making its certificate authority)"
          : "Starting the key server");
  if (!keyServerPort) {
    stopAll(running);
    throw Failure("stopped before the servers were ready");
  }

  ClientSettings settings;
  settings.host = options.host;
  settings.relayPort = *relayPort;
  settings.keyServerPort = *keyServerPort;
  settings.relayPublicKey = directory.relayPublicKey();
  settings.relayPrivateKey = &directory.relayPrivateKey().text();
  settings.keyServerApiKey = &directory.keyServerApiKey().text();
  settings.trustStore =
      directory.file(ServeDirectory::KEYSERVER_DATA) + "/" + ServeDirectory::TRUST_STORE_FILE;
  settings.trustStorePassword = &directory.trustStorePassword().text();
  settings.identities = directory.identities();
  {
    const Secret content(clientConfiguration(settings));
    directory.writeClientConfiguration(content.text());
  }

  const std::string config = directory.file(ServeDirectory::CLIENT_CONFIG_FILE);
  std::cout << "Message service  kova-relay on " << options.host << ":" << *relayPort << " (pid "
            << running[0]->pid() << ", data in " << directory.file(ServeDirectory::RELAY_DATA)
            << ")\n"
            << "Key server       kova-keyserver on https://" << options.host << ":"
            << *keyServerPort << " (pid " << running[1]->pid() << ", data in "
            << directory.file(ServeDirectory::KEYSERVER_DATA) << ")\n"
            << "Trust store      " << settings.trustStore << "\n"
            << "Secrets (0600)   " << directory.file(ServeDirectory::RELAY_KEYS_FILE) << ", "
            << directory.file(ServeDirectory::KEYSERVER_API_KEY_FILE) << ", "
            << directory.file(ServeDirectory::TRUST_STORE_PASSWORD_FILE) << "\n"
            << "Identities       " << directory.identities()
            << " (key files and key stores, one set per UID)\n"
            << "Client config    " << config << "\n"
            << "Try:             kova init --config " << config << " --uid UID\n"
            << READY_LINE << std::endl;

  std::vector<ChildProcess*> all;
  for (auto& child : running) all.push_back(child.get());
  ChildProcess* ended = watch(
      signals, all, nullptr, [](ChildProcess&, const std::string&) {}, [] { return false; });
  if (ended != nullptr) {
    const std::string what = ended->name() + " stopped (" + ended->howItEnded() + ")";
    stopAll(running);
    throw Failure(what + "; the other server was stopped too");
  }
  std::cout << "Stopping the servers." << std::endl;
  return stopAll(running) ? EXIT_OK : EXIT_FAILURE_STATUS;
}

const Registration registration{
    {NAME, "run the message service and the key server for local use", HELP, run}};

}  // namespace
}  // namespace kova_cli
