/*
 * Starts kova-relay and kova-keyserver from this program's own directory and watches them. start
 * launches them one after the other through startOne, which adds each to running_ and then runs
 * watch until that server prints a line giving its port, a signal asks to stop, a child ends or
 * the timeout passes. The ports found and the directory's secrets then feed
 * writeClientConfiguration, and stop or the destructor ends the children, the last started first.
 */
#include "servers.h"

#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "client_config.h"
#include "command.h"

namespace kova_cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* RELAY_PROGRAM = "kova-relay";
constexpr const char* KEYSERVER_PROGRAM = "kova-keyserver";
// The key server's first start makes RSA keys, which may take a while on a
// slow or instrumented build.
constexpr std::chrono::seconds START_TIMEOUT{120};
// 120 ms: poll waits no longer than one turn of the bar, so signals, exits and deadlines are
// noticed within that.
constexpr int POLL_STEP_MS = static_cast<int>(Progress::TICK.count());

}  // namespace

// /proc/self/exe is the running binary on Linux, so /usr/bin/kova gives /usr/bin/kova-relay; the
// tool must be executable by this user.
std::string besideThisProgram(const std::string& program) {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) throw Failure("cannot find this program's directory: " + error.message());
  const fs::path tool = self.parent_path() / program;
  if (::access(tool.c_str(), X_OK) != 0)
    throw Failure("cannot find " + program + " beside " + self.string());
  return tool.string();
}

// Each round polls the signal descriptor and each open child output for up to POLL_STEP_MS, then
// takes every pending signal, passes each child's lines to onLine and only then checks for exits.
// A child that ended wins over a stop request or `done`; a passed deadline also returns nullptr,
// so callers tell the cases apart by their own state.
ChildProcess* watch(SignalWatch& signals, const std::vector<ChildProcess*>& children,
                    Progress* progress,
                    const std::function<void(ChildProcess&, const std::string&)>& onLine,
                    const std::function<bool()>& done,
                    std::optional<std::chrono::steady_clock::time_point> deadline) {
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

LocalServers::~LocalServers() {
  for (auto child = running_.rbegin(); child != running_.rend(); ++child) (*child)->stop();
}

std::vector<ChildProcess*> LocalServers::children() const {
  std::vector<ChildProcess*> all;
  for (const auto& child : running_) all.push_back(child.get());
  return all;
}

// The child goes into running_ before waiting, so stop() and the destructor reach it even when
// this throws. All children are watched, so the relay ending while the key server starts fails
// this too.
std::optional<unsigned short> LocalServers::startOne(SignalWatch& signals, const std::string& name,
                                                     const std::vector<std::string>& argv,
                                                     const std::string& progressMessage) {
  running_.push_back(std::make_unique<ChildProcess>(name, argv));
  ChildProcess& server = *running_.back();

  Progress progress(progressMessage);
  std::optional<unsigned short> port;
  ChildProcess* ended = watch(
      signals, children(), &progress,
      [&](ChildProcess& child, const std::string& line) {
        // Only the first line of this server that listeningPort accepts sets the port.
        if (&child == &server && !port) port = listeningPort(line);
      },
      [&] { return port.has_value(); }, std::chrono::steady_clock::now() + START_TIMEOUT);
  if (ended != nullptr) {
    progress.finish("failed");
    throw Failure(ended->name() + " stopped (" + ended->howItEnded() + ")" +
                  (ended == &server ? " before it was ready" : ""));
  }
  // A stop request wins even when the port was just found; the progress line is then cleared by
  // its destructor.
  if (signals.stopRequested()) return std::nullopt;
  if (!port) {
    progress.finish("failed");
    throw Failure(name + " did not report that it is ready within " +
                  std::to_string(START_TIMEOUT.count()) + " s");
  }
  progress.finish("done");
  return port;
}

bool LocalServers::start(SignalWatch& signals, const ServeDirectory& directory,
                         const ListenOptions& listen) {
  const std::string relay = besideThisProgram(RELAY_PROGRAM);
  const std::string keyserver = besideThisProgram(KEYSERVER_PROGRAM);
  host_ = listen.host;
  // The relay goes first: relay() and keyServer() take running_ at 0 and 1.
  const std::optional<unsigned short> relayPort =
      startOne(signals, RELAY_PROGRAM,
               {relay, "--listen", listen.host + ":" + std::to_string(listen.relayPort), "--keys",
                directory.file(ServeDirectory::RELAY_KEYS_FILE), "--data",
                directory.file(ServeDirectory::RELAY_DATA)},
               "Starting the message service");
  if (!relayPort) return false;
  relayPort_ = *relayPort;
  const std::optional<unsigned short> keyServerPort = startOne(
      signals, KEYSERVER_PROGRAM,
      {keyserver, "--listen", listen.host + ":" + std::to_string(listen.keyServerPort), "--data",
       directory.file(ServeDirectory::KEYSERVER_DATA), "--api-key-file",
       directory.file(ServeDirectory::KEYSERVER_API_KEY_FILE), "--trust-store-password-file",
       directory.file(ServeDirectory::TRUST_STORE_PASSWORD_FILE)},
      directory.keyServerIsNew()
          ? "Starting the key server (first start: making its certificate authority)"
          : "Starting the key server");
  if (!keyServerPort) return false;
  keyServerPort_ = *keyServerPort;
  return true;
}

std::string LocalServers::writeClientConfiguration(const ServeDirectory& directory) const {
  ClientSettings settings;
  settings.host = host_;
  settings.relayPort = relayPort_;
  settings.keyServerPort = keyServerPort_;
  settings.relayPublicKey = directory.relayPublicKey();
  // The settings point at the secret texts instead of copying them; the rendered configuration
  // holds them too, so it is kept as a Secret.
  settings.relayPrivateKey = &directory.relayPrivateKey().get();
  settings.keyServerApiKey = &directory.keyServerApiKey().get();
  settings.trustStore = trustStorePath(directory);
  settings.trustStorePassword = &directory.trustStorePassword().get();
  settings.logPublicKey = directory.file(ServeDirectory::KEYSERVER_DATA) + "/" +
                          ServeDirectory::LOG_PUBLIC_KEY_FILE;
  settings.logOrigin = host_ + ServeDirectory::LOG_ORIGIN_SUFFIX;
  settings.identities = directory.identities();
  const Secret content(clientConfiguration(settings));
  directory.writeClientConfiguration(content.get());
  return directory.file(ServeDirectory::CLIENT_CONFIG_FILE);
}

bool LocalServers::stop(const std::string& who) {
  bool clean = true;
  for (auto child = running_.rbegin(); child != running_.rend(); ++child) {
    // Taken before stop(), so a server that had ended by itself is not reported here.
    const bool alreadyEnded = (*child)->exited();
    if (!(*child)->stop() || !(*child)->endedCleanly()) {
      clean = false;
      if (!alreadyEnded) {
        std::cerr << who << ": " << (*child)->name() << " did not stop cleanly ("
                  << (*child)->howItEnded() << ")" << std::endl;
      }
    }
  }
  // After this, relay() and keyServer() throw std::out_of_range, and the destructor has nothing
  // left to stop.
  running_.clear();
  return clean;
}

std::string trustStorePath(const ServeDirectory& directory) {
  return directory.file(ServeDirectory::KEYSERVER_DATA) + "/" + ServeDirectory::TRUST_STORE_FILE;
}

}  // namespace kova_cli
