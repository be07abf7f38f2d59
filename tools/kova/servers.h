#pragma once

// The reference servers run as children of `kova serve` and `kova demo`.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "progress.h"
#include "serve_directory.h"

namespace kova_cli {

// Where both servers listen.
struct ListenOptions {
  std::string host = "127.0.0.1";
  unsigned short relayPort = 7700;
  unsigned short keyServerPort = 7701;
};

// The path of `program` in this program's own directory, where the
// reference servers are built and installed. Throws Failure.
std::string besideThisProgram(const std::string& program);

// Watches the signals and every child's output until `done` says stop;
// meanwhile drains the children's output into `onLine` and turns the
// progress bar. Returns the child that ended by itself, if any.
ChildProcess* watch(SignalWatch& signals, const std::vector<ChildProcess*>& children,
                    Progress* progress,
                    const std::function<void(ChildProcess&, const std::string&)>& onLine,
                    const std::function<bool()>& done,
                    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// The trust store the key server writes for its clients.
std::string trustStorePath(const ServeDirectory& directory);

// kova-relay and kova-keyserver on the state and secrets of a ServeDirectory.
// The destructor stops whichever of them still runs.
class LocalServers {
 public:
  LocalServers() = default;
  LocalServers(const LocalServers&) = delete;
  LocalServers& operator=(const LocalServers&) = delete;
  ~LocalServers();

  // Starts the message service and then the key server, each shown by a
  // progress line on a terminal, and waits until both listen. False when a
  // stop was asked for meanwhile; throws Failure when one of them stops or
  // is not ready in time.
  bool start(SignalWatch& signals, const ServeDirectory& directory, const ListenOptions& listen);

  unsigned short relayPort() const { return relayPort_; }
  unsigned short keyServerPort() const { return keyServerPort_; }
  const std::string& host() const { return host_; }
  const ChildProcess& relay() const { return *running_.at(0); }
  const ChildProcess& keyServer() const { return *running_.at(1); }
  std::vector<ChildProcess*> children() const;

  // Writes DIR/client.config for these servers and returns its path.
  std::string writeClientConfiguration(const ServeDirectory& directory) const;

  // Stops the servers, the last started first. True when every one ended
  // cleanly. A server that had already ended is not reported again;
  // others that fail to stop cleanly are reported on standard error with
  // `who` in front.
  bool stop(const std::string& who);

 private:
  std::optional<unsigned short> startOne(SignalWatch& signals, const std::string& name,
                                         const std::vector<std::string>& argv,
                                         const std::string& progressMessage);

  std::vector<std::unique_ptr<ChildProcess>> running_;
  std::string host_;
  unsigned short relayPort_ = 0;
  unsigned short keyServerPort_ = 0;
};

}  // namespace kova_cli
