/*
 * Turns the relay's argument list into a RelayOptions, and parses Redis URLs. parseCommandLine
 * first sorts the arguments into boolean switches and a map of flag values, refusing unknown,
 * valueless and repeated flags. Only then does it check the required flags and convert each value,
 * so every error is thrown as std::invalid_argument before any option is used. --listen and
 * --store share host and port parsing through splitHostPort. Numbers go through parseNumber, which
 * accepts only a whole decimal string.
 */
#include "relay_options.h"

#include <charconv>
#include <limits>
#include <map>
#include <stdexcept>

namespace orvex::relay {
namespace {

constexpr const char* FLAG_LISTEN = "--listen";
constexpr const char* FLAG_KEYS = "--keys";
constexpr const char* FLAG_DATA = "--data";
constexpr const char* FLAG_STORE = "--store";
constexpr const char* REDIS_SCHEME = "redis://";
constexpr const char* FLAG_RETENTION = "--retention";
constexpr const char* FLAG_QUEUE_LIMIT = "--queue-limit";
constexpr const char* FLAG_MAX_LINKS = "--max-links";
constexpr const char* FLAG_BIND_TIMEOUT = "--bind-timeout";
constexpr const char* FLAG_IDLE_TIMEOUT = "--idle-timeout";
// One day in seconds (86400), the upper bound for --idle-timeout.
constexpr long long MAX_IDLE_TIMEOUT_SECONDS = 24LL * 60 * 60;
constexpr const char* FLAG_VERBOSE = "--verbose";
constexpr const char* FLAG_NO_ACKS = "--no-acks";
constexpr const char* FLAG_HELP = "--help";

// Lists the flags that consume a value. --verbose, --no-acks and --help are matched before this is
// consulted, so a form like "--verbose=1" ends here as an unknown argument.
bool takesValue(const std::string& flag) {
  return flag == FLAG_LISTEN || flag == FLAG_KEYS || flag == FLAG_DATA || flag == FLAG_STORE ||
         flag == FLAG_RETENTION || flag == FLAG_QUEUE_LIMIT || flag == FLAG_MAX_LINKS ||
         flag == FLAG_BIND_TIMEOUT || flag == FLAG_IDLE_TIMEOUT;
}

// Whole-string decimal conversion; anything else is refused.
template <typename Number>
bool parseNumber(const std::string& text, Number& out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  // from_chars takes no leading '+' or spaces, and no '-' for unsigned types. Requiring ptr == end
  // refuses trailing text, so "80x" fails while "80" yields 80.
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end;
}

// HOST:PORT, HOST a name, an IPv4 literal or an IPv6 literal in brackets;
// `what` names the argument in messages.
void splitHostPort(const std::string& value, const std::string& what, std::string& host,
                   unsigned& port) {
  // The last colon splits host from port, so "[::1]:8080" gives host "[::1]" and port "8080". An
  // empty host (":80") or an empty port ("h:") is refused.
  const auto colon = value.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == value.size()) {
    throw std::invalid_argument(what + " expects HOST:PORT, got '" + value + "'");
  }
  host = value.substr(0, colon);
  // A bracketed host must have something between its brackets, so "[]" is refused. The brackets
  // stay in `host`.
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') {
      throw std::invalid_argument(what + ": malformed IPv6 host in '" + value + "'");
    }
  } else if (host.find(':') != std::string::npos) {
    throw std::invalid_argument(what + ": write an IPv6 host in brackets, as [::1]:PORT, got '" +
                                value + "'");
  }
  // The port is parsed as unsigned and range-checked before any narrowing, so "70000" is refused.
  // Port 0 passes here; each caller decides whether to allow it.
  if (!parseNumber(value.substr(colon + 1), port) ||
      port > std::numeric_limits<unsigned short>::max()) {
    throw std::invalid_argument(what + ": port must be 0 to 65535, got '" +
                                value.substr(colon + 1) + "'");
  }
}

void parseListen(const std::string& value, RelayOptions& options) {
  unsigned port = 0;
  splitHostPort(value, FLAG_LISTEN, options.host, port);
  // splitHostPort has already bounded the port to 65535, so this cast keeps its value. A bracketed
  // IPv6 listen host keeps its brackets in options.host.
  options.port = static_cast<unsigned short>(port);
}

}  // namespace

std::string RedisEndpoint::url() const {
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return REDIS_SCHEME + shown + ":" + std::to_string(port) + "/" + std::to_string(db);
}

RedisEndpoint parseRedisUrl(const std::string& url) {
  const std::string what = std::string(FLAG_STORE);
  if (url.rfind(REDIS_SCHEME, 0) != 0) {
    throw std::invalid_argument(what + " expects redis://HOST:PORT[/DB], got '" + url + "'");
  }
  std::string rest = url.substr(std::char_traits<char>::length(REDIS_SCHEME));
  RedisEndpoint endpoint;
  const auto slash = rest.find('/');
  if (slash != std::string::npos) {
    const std::string db = rest.substr(slash + 1);
    if (!parseNumber(db, endpoint.db) || endpoint.db < 0 || endpoint.db > 15) {
      throw std::invalid_argument(what + ": database must be 0 to 15, got '" + db + "'");
    }
    rest.erase(slash);
  }
  unsigned port = 0;
  splitHostPort(rest, what, endpoint.host, port);
  // Unlike --listen, port 0 is refused here.
  if (port == 0) throw std::invalid_argument(what + ": port must be 1 to 65535, got 0");
  // Strips the brackets so `host` holds the bare IPv6 literal; url() restores them.
  if (endpoint.host.front() == '[')
    endpoint.host = endpoint.host.substr(1, endpoint.host.size() - 2);
  endpoint.port = static_cast<unsigned short>(port);
  return endpoint;
}

RelayOptions parseCommandLine(const std::vector<std::string>& arguments) {
  RelayOptions options;
  std::map<std::string, std::string> values;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string flag = arguments[i];
    // Switches take no value, and repeating one is not an error.
    if (flag == FLAG_VERBOSE) {
      options.verbose = true;
      continue;
    }
    if (flag == FLAG_NO_ACKS) {
      options.acknowledgePuts = false;
      continue;
    }
    if (flag == FLAG_HELP || flag == "-h") {
      options.help = true;
      continue;
    }
    std::string value;
    const auto equals = flag.find('=');
    // Only arguments starting with "--" may carry "=value". The split is at the first '=', so
    // "--data=/x=y" gives flag --data and value "/x=y".
    const bool inlineValue = flag.rfind("--", 0) == 0 && equals != std::string::npos;
    if (inlineValue) {
      value = flag.substr(equals + 1);
      flag = flag.substr(0, equals);
    }
    // The message quotes the argument as given, including any "=value".
    if (!takesValue(flag)) throw std::invalid_argument("unknown argument '" + arguments[i] + "'");
    if (!inlineValue) {
      if (i + 1 >= arguments.size()) throw std::invalid_argument(flag + " needs a value");
      // The next argument is taken as the value whatever it looks like, so "--keys --data" sets
      // the keys file to "--data".
      value = arguments[++i];
    }
    // Repeats are caught across both forms, so "--keys a --keys=b" is refused.
    if (!values.emplace(flag, value).second) throw std::invalid_argument(flag + " given twice");
  }
  // --help skips the required-flag and value checks. An unknown or valueless argument anywhere
  // still throws from the loop above, even alongside --help.
  if (options.help) return options;

  for (const char* required : {FLAG_LISTEN, FLAG_KEYS}) {
    if (values.count(required) == 0)
      throw std::invalid_argument(std::string("missing ") + required);
  }
  parseListen(values[FLAG_LISTEN], options);
  options.keysFile = values[FLAG_KEYS];
  // An empty value such as "--keys=" passes the loop and is refused here.
  if (options.keysFile.empty())
    throw std::invalid_argument(std::string(FLAG_KEYS) + " must not be empty");
  if (auto it = values.find(FLAG_STORE); it != values.end()) {
    // One store per relay: a data directory beside Redis would be ignored.
    if (values.count(FLAG_DATA) != 0) {
      throw std::invalid_argument(std::string(FLAG_DATA) + " and " + FLAG_STORE +
                                  " exclude each other");
    }
    options.redis = parseRedisUrl(it->second);
  } else {
    // Without --store, a data directory is required.
    if (values.count(FLAG_DATA) == 0)
      throw std::invalid_argument(std::string("missing ") + FLAG_DATA + " (or " + FLAG_STORE + ")");
    options.dataDir = values[FLAG_DATA];
    if (options.dataDir.empty())
      throw std::invalid_argument(std::string(FLAG_DATA) + " must not be empty");
  }

  if (auto it = values.find(FLAG_RETENTION); it != values.end()) {
    long long seconds = 0;
    // A negative value parses into the signed type and is then refused by the bound.
    if (!parseNumber(it->second, seconds) || seconds <= 0) {
      throw std::invalid_argument(std::string(FLAG_RETENTION) +
                                  " expects a positive number of seconds, got '" + it->second +
                                  "'");
    }
    options.retention = std::chrono::seconds(seconds);
  }
  if (auto it = values.find(FLAG_QUEUE_LIMIT); it != values.end()) {
    std::size_t bytes = 0;
    // Unsigned parsing refuses a leading '-', and zero is refused explicitly.
    if (!parseNumber(it->second, bytes) || bytes == 0) {
      throw std::invalid_argument(std::string(FLAG_QUEUE_LIMIT) +
                                  " expects a positive number of bytes, got '" + it->second + "'");
    }
    options.queueLimit = bytes;
  }
  if (auto it = values.find(FLAG_MAX_LINKS); it != values.end()) {
    std::size_t links = 0;
    if (!parseNumber(it->second, links) || links == 0) {
      throw std::invalid_argument(std::string(FLAG_MAX_LINKS) +
                                  " expects a positive number of links, got '" + it->second + "'");
    }
    options.maxLinks = links;
  }
  if (auto it = values.find(FLAG_BIND_TIMEOUT); it != values.end()) {
    long long seconds = 0;
    if (!parseNumber(it->second, seconds) || seconds <= 0 || seconds > 3600) {
      throw std::invalid_argument(std::string(FLAG_BIND_TIMEOUT) +
                                  " expects 1 to 3600 seconds, got '" + it->second + "'");
    }
    options.bindTimeout = std::chrono::seconds(seconds);
  }
  if (auto it = values.find(FLAG_IDLE_TIMEOUT); it != values.end()) {
    long long seconds = 0;
    if (!parseNumber(it->second, seconds) || seconds <= 0 || seconds > MAX_IDLE_TIMEOUT_SECONDS) {
      throw std::invalid_argument(std::string(FLAG_IDLE_TIMEOUT) + " expects 1 to " +
                                  std::to_string(MAX_IDLE_TIMEOUT_SECONDS) + " seconds, got '" +
                                  it->second + "'");
    }
    options.idleTimeout = std::chrono::seconds(seconds);
  }
  return options;
}

std::string usage() {
  // The defaults quoted here are literals, not read from RelayOptions. Changing a DEFAULT_
  // constant there means changing this text too.
  return "usage: kova-relay --listen HOST:PORT --keys FILE\n"
         "                  (--data DIR | --store redis://HOST:PORT[/DB])\n"
         "                  [--retention SECONDS] [--queue-limit BYTES] [--max-links N]\n"
         "                  [--bind-timeout SECONDS] [--idle-timeout SECONDS] [--no-acks]\n"
         "                  [--verbose]\n"
         "  --listen       address to accept links on; PORT 0 picks a free port\n"
         "  --keys         API key pairs, one per line: PUBLIC PRIVATE ('#' starts a comment)\n"
         "  --data         directory of the relay's SQLite state (one relay node)\n"
         "  --store        keep the state in Redis instead, shared by every relay node\n"
         "                 that names the same server and database\n"
         "  --retention    how long stored records are kept (default 604800, 7 days)\n"
         "  --queue-limit  bytes a link may have waiting before it is dropped (default 4194304)\n"
         "  --max-links    bound links held at once, shared fairly between API key pairs and\n"
         "                 peer addresses; unbound links make room first (default 1000)\n"
         "  --bind-timeout seconds a new link has to bind (default 5)\n"
         "  --idle-timeout seconds a bound link may go without a packet from its client\n"
         "                 (default 300; the library's client speaks at least every minute)\n"
         "  --no-acks      never acknowledge puts, as a relay that predates\n"
         "                 acknowledgements (for testing clients against one)\n"
         "  --verbose      log every link event to standard error\n";
}

}  // namespace orvex::relay
