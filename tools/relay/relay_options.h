#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace orvex::relay {

// A Redis server: redis://HOST:PORT[/DB].
struct RedisEndpoint {
  std::string host;
  unsigned short port = 6379;
  int db = 0;

  std::string url() const;
};

// Parses redis://HOST:PORT[/DB] (HOST a name, an IPv4 literal or an IPv6
// literal in brackets; DB 0 to 15 if given, default 0). Throws
// std::invalid_argument naming what is wrong.
RedisEndpoint parseRedisUrl(const std::string& url);

// What the relay was started with:
//   kova-relay --listen HOST:PORT --keys FILE (--data DIR | --store redis://HOST:PORT[/DB])
//              [--retention SECONDS] [--queue-limit BYTES] [--max-links N]
//              [--bind-timeout SECONDS] [--idle-timeout SECONDS] [--no-acks]
//              [--verbose]
// HOST may be a name, an IPv4 literal or an IPv6 literal in brackets; PORT 0
// asks the system for a free port.
struct RelayOptions {
  static constexpr long long DEFAULT_RETENTION_SECONDS = 7LL * 24 * 60 * 60;
  static constexpr std::size_t DEFAULT_QUEUE_LIMIT = 4 * 1024 * 1024;
  static constexpr std::size_t DEFAULT_MAX_LINKS = 1000;
  static constexpr long long DEFAULT_BIND_TIMEOUT_SECONDS = 5;
  // The library's client says something at least every minute (it sends its
  // bind again after 45 s without word from the relay and gives the link up
  // after 90 s), so five minutes of silence is no client of ours.
  static constexpr long long DEFAULT_IDLE_TIMEOUT_SECONDS = 300;

  std::string host;
  unsigned short port = 0;
  std::string keysFile;
  // Directory of the SQLite store; needed unless `redis` is set.
  std::string dataDir;
  // The shared Redis store, instead of SQLite.
  std::optional<RedisEndpoint> redis;
  // How long stored records are kept for a later fetch.
  std::chrono::seconds retention{DEFAULT_RETENTION_SECONDS};
  // Bytes that may wait in one link's write queue before the link is
  // dropped as a reader that does not keep up.
  std::size_t queueLimit = DEFAULT_QUEUE_LIMIT;
  // Bound links held at once, shared out fairly between tenants and peer
  // addresses (see LinkTable).
  std::size_t maxLinks = DEFAULT_MAX_LINKS;
  // Time a new link has to bind (an HTTP link: to send its request).
  std::chrono::seconds bindTimeout{DEFAULT_BIND_TIMEOUT_SECONDS};
  // Time a bound link may go without an authentic packet from its client.
  std::chrono::seconds idleTimeout{DEFAULT_IDLE_TIMEOUT_SECONDS};
  // Acknowledge puts that ask for it; off, behave as a relay that predates
  // acknowledgements.
  bool acknowledgePuts = true;
  bool verbose = false;
  bool help = false;
};

// Parses the arguments after the program name. Accepts "--flag value" and
// "--flag=value". Throws std::invalid_argument with a message naming the
// offending argument when a flag is unknown, repeated, lacks its value or has
// a malformed one, or when a required flag is missing (unless --help).
RelayOptions parseCommandLine(const std::vector<std::string>& arguments);

// The usage text printed for --help and after a command-line error.
std::string usage();

}  // namespace orvex::relay
