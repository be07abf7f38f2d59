// kova-relay: the reference message service.
//
//   kova-relay --listen HOST:PORT --keys FILE (--data DIR | --store redis://HOST:PORT[/DB])
//              [options]
//
// Prints "listening on HOST:PORT" once the port is bound, serves until
// SIGINT or SIGTERM and exits 0; exits 1 when it cannot start and 2 on a
// command-line error.

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "key_ring.h"
#include "link_table.h"
#include "redis_store.h"
#include "relay.h"
#include "relay_log.h"
#include "relay_options.h"
#include "server.h"
#include "store.h"

namespace {

// Descriptors kept for everything but links: the listening socket, the
// database and its journal, standard streams, accept retries.
constexpr rlim_t RESERVED_DESCRIPTORS = 64;

// Makes room for `maxLinks` sockets in the descriptor limit, raising the soft
// limit as far as the hard one allows; returns the number of links that
// fit, so that running out of descriptors never shuts out bound clients.
std::size_t fitLinksToDescriptorLimit(std::size_t maxLinks) {
  using namespace orvex::relay;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return maxLinks;
  // Unbound links may briefly hold a few slots beyond the bound ones.
  const rlim_t wanted =
      static_cast<rlim_t>(maxLinks + LinkTable::reserveFor(maxLinks)) + RESERVED_DESCRIPTORS;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return maxLinks;
  const std::size_t sockets =
      limit.rlim_cur > RESERVED_DESCRIPTORS ? limit.rlim_cur - RESERVED_DESCRIPTORS : 1;
  const std::size_t reserve = LinkTable::reserveFor(sockets);
  const std::size_t fitting = sockets > reserve ? sockets - reserve : 1;
  logLine(Severity::kWarning, "descriptor limit " + std::to_string(limit.rlim_cur) +
                                  " holds only " + std::to_string(fitting) + " links, not " +
                                  std::to_string(maxLinks));
  return fitting;
}

int serve(const orvex::relay::RelayOptions& options) {
  using namespace orvex::relay;
  const KeyRing keys = KeyRing::load(options.keysFile);
  const std::unique_ptr<Store> store = options.redis
                                           ? openRedisStore(*options.redis, options.retention)
                                           : openSqliteStore(options.dataDir);
  boost::asio::io_context io(1);
  LinkLimits limits;
  limits.maxLinks = fitLinksToDescriptorLimit(options.maxLinks);
  limits.bindTimeout = options.bindTimeout;
  limits.idleTimeout = options.idleTimeout;
  Relay relay(keys, store->records(), store->units(), limits);
  relay.setAcknowledgements(options.acknowledgePuts);
  // Other nodes' records, while the relay runs; stopped before the relay
  // goes.
  const std::unique_ptr<RecordFeed> feed = store->follow(
      io.get_executor(), {[&relay](const Address& address, const StoredRecord& record) {
                            relay.onStoredElsewhere(address, record);
                          },
                          [&relay] { relay.onFeedResumed(); }});
  Server server(io, options.host, options.port, relay, relay.records(), options.retention,
                options.queueLimit);
  server.start();
  std::cout << "listening on " << options.host << ":" << server.port() << std::endl;
  logLine(Severity::kInfo,
          std::to_string(keys.size()) + " API key pair(s), state in " + store->describe());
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
