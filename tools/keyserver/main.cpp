// kova-keyserver: the reference key distribution server.
//
//   kova-keyserver --listen HOST:PORT --data DIR --api-key KEY
//                  --trust-store-password PASSWORD [--store postgresql://...]
//   kova-keyserver migrate --from DIR --store postgresql://...
//
// Each secret may instead be read from a file (--api-key-file FILE,
// --trust-store-password-file FILE; its first line), which keeps it out of
// the process list that every local user can read. PORT 0 picks a free port.
// When ready it prints "listening on HOST:PORT" (the port actually bound) on
// standard output; SIGINT and SIGTERM stop it.
// The trust store password seals the clients' trust store only; the server's
// private keys are sealed with DIR/server.secret, made at the first start.

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "authority.h"
#include "core/atomic_file.h"
#include "core/secret.h"
#include "log_service.h"
#include "https_server.h"
#include "key_service.h"
#include "orvex/text.h"
#include "postgres_store.h"
#include "user_store.h"

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// These names are used both to match arguments in parse and in usage messages, so a rename changes
// both.
constexpr const char* PROGRAM = "kova-keyserver";
constexpr const char* LISTEN = "--listen";
constexpr const char* DATA = "--data";
constexpr const char* API_KEY = "--api-key";
constexpr const char* PASSWORD = "--trust-store-password";
constexpr const char* API_KEY_FILE = "--api-key-file";
constexpr const char* PASSWORD_FILE = "--trust-store-password-file";
constexpr const char* TLS_NAME = "--tls-name";
constexpr const char* STORE = "--store";
constexpr const char* STORE_PASSWORD_FILE = "--store-password-file";
constexpr const char* LOG_KEY = "--log-key";
constexpr const char* LOG_ORIGIN = "--log-origin";
// File names inside the data directory, joined to it with getPath.
constexpr const char* LOG_KEY_FILE = "log.key";
constexpr const char* LOG_PUBLIC_KEY_FILE = "log.pub";
constexpr const char* LOG_ORIGIN_SUFFIX = "/kova-keyserver";
constexpr const char* FROM = "--from";
constexpr const char* MIGRATE = "migrate";
constexpr const char* HELP = "--help";
// Bad command lines exit with 2; failures while running exit with 1 in main and migrate.
constexpr int EXIT_USAGE = 2;

constexpr const char* HELP_TEXT = R"(usage: kova-keyserver --listen HOST:PORT --data DIR
                      {--api-key KEY | --api-key-file FILE}
                      {--trust-store-password PASSWORD | --trust-store-password-file FILE}
                      [--tls-name NAME] [--log-key FILE] [--log-origin ORIGIN]
                      [--store postgresql://HOST:PORT/DATABASE [--store-password-file FILE]]
       kova-keyserver migrate --from DIR --store postgresql://HOST:PORT/DATABASE
                      [--store-password-file FILE]

The reference key server: registers users and answers certificate lookups
over HTTPS ("/pki/registerUser", "/pki/getUIDInfo", "/pki/revokeUser").

  --listen HOST:PORT   address to listen on; PORT 0 picks a free port. When
                       ready, prints "listening on HOST:PORT" (the bound port).
  --data DIR           data directory. On the first start in an empty one the
                       server makes its certificate authority, its TLS
                       certificate, the clients' trust store (truststore.p12)
                       and server.secret; users are kept in its SQLite file
                       unless --store names a database.
  --api-key KEY        the API key clients must send (key_dist_credentials).
  --api-key-file FILE  the same, read from the first line of FILE: keeps the
                       key out of the process list.
  --trust-store-password PASSWORD
                       seals the clients' trust store.
  --trust-store-password-file FILE
                       the same, read from the first line of FILE.
  --tls-name NAME      the name (DNS name or IP address) clients reach the
                       server by, for its TLS certificate, when it is not
                       the host of --listen: several nodes behind one name
                       listen on 0.0.0.0 and share the name.
  --log-key FILE       the transparency log's Ed25519 signing key, sealed with
                       server.secret (default DIR/log.key; made, mode 0600, at
                       the first start). Its public key is written to
                       DIR/log.pub for clients (key_transparency_log_key).
                       Every node on one database needs the same key.
  --log-origin ORIGIN  the log's name in its checkpoints and their signature
                       lines (default: the --tls-name, or the host of
                       --listen, followed by "/kova-keyserver"). Clients
                       check it; every node on one database needs the same.
  --store TARGET       keep the users in PostgreSQL, shared by any number of
                       key servers: a URI postgresql://[USER@]HOST[:PORT]/DB
                       or a libpq string "host=... dbname=...". Never put a
                       password in it (it is refused): the password comes
                       from --store-password-file, PGPASSFILE (~/.pgpass) or
                       PGPASSWORD. Every node on one database needs the same
                       ca.pem, ca.key and server.secret in its DIR; a node
                       whose authority differs from the database's refuses
                       to start. While the database is unreachable, recent
                       lookups are answered from memory and registrations
                       are refused; the server reconnects by itself.
  --store-password-file FILE
                       the database password, from the first line of FILE.
  --help               this text.

  migrate              copies the users of the SQLite key server in DIR
                       (--from DIR) into the PostgreSQL database of --store,
                       in one transaction; users already copied unchanged are
                       skipped, so it may run again. Then start the nodes with
                       --data DIR (or a copy of it) and --store.

Each option is given once, as "--name value" or "--name=value". SIGINT and
SIGTERM stop the server. docs/deployment.md says what DIR holds, how to back
it up and how to run several nodes on one database.
)";

// Filled by parse; main wipes the secrets in it once the authority, the store and the service have
// been built from them.
struct Options {
  bool migrate = false;
  std::string from;  // migrate: the SQLite key server's data directory
  std::string store;  // empty: SQLite in the data directory
  std::string storePassword;
  std::string host;
  std::string tlsName;  // empty: the host of --listen
  // 0 asks the system for a free port; main prints the port actually bound.
  unsigned short port = 0;
  std::string data;
  std::string apiKey;
  std::string password;
  std::string logKey;
  std::string logOrigin;
};

using orvex::util::wipe;

// The first line of `path` (without its line end), or nothing when the file
// cannot be read.
std::optional<std::string> readSecretFile(const std::string& path) {
  // A missing or unreadable file gives nothing; an empty file gives an empty string, which parse
  // then reports as a missing or empty option.
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::string line;
  // getline fails on an empty file; the line is cleared so the result is empty.
  if (!std::getline(file, line)) line.clear();
  // A file saved with CRLF line ends gives the same secret: "key\r\n" yields "key".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void usage(const std::string& problem) {
  // Only the short synopsis is printed; HELP_TEXT is printed for --help.
  std::cerr << PROGRAM << ": " << problem << "\nusage: " << PROGRAM << " " << LISTEN
            << " HOST:PORT " << DATA << " DIR {" << API_KEY << " KEY | " << API_KEY_FILE
            << " FILE} {" << PASSWORD << " PASSWORD | " << PASSWORD_FILE << " FILE} [" << STORE
            << " TARGET]\n       " << PROGRAM << " " << MIGRATE << " " << FROM << " DIR " << STORE
            << " TARGET\n(" << PROGRAM << " " << HELP << " says more)" << std::endl;
}

// "[::1]" names the address ::1.
std::string bareHost(const std::string& host) {
  // Brackets are removed only when both are there: "[::1]" gives "::1", "[::1" stays as it is, and
  // "[]" gives an empty string.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

// Each option exactly once, as "--name value" or "--name=value".
std::optional<Options> parse(int argc, char** argv) {
  std::map<std::string, std::string> given;
  // "migrate" counts only as the first argument; anywhere else it is taken as an option name and
  // refused as unknown.
  const bool migrate = argc > 1 && std::string(argv[1]) == MIGRATE;
  for (int i = migrate ? 2 : 1; i < argc; ++i) {
    std::string name = argv[i];
    // Help is tested before any value is looked for, so "--help" needs none; it prints and exits
    // at once, in either mode, even after other options.
    if (name == HELP || name == "-h") {
      std::cout << HELP_TEXT;
      std::exit(0);
    }
    std::string value;
    // The name ends at the first '=', so "--api-key=a=b" gives the value "a=b". Without '=' the
    // next argument is taken as the value whatever it looks like: "--listen --data" gives --listen
    // the value "--data".
    if (const auto equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      usage("missing value for " + name);
      return std::nullopt;
    }
    // The accepted names depend on the mode: migrate takes only --from, --store and
    // --store-password-file.
    const bool known =
        migrate ? (name == FROM || name == STORE || name == STORE_PASSWORD_FILE)
                : (name == LISTEN || name == DATA || name == API_KEY || name == PASSWORD ||
                   name == API_KEY_FILE || name == PASSWORD_FILE || name == TLS_NAME ||
                   name == STORE || name == STORE_PASSWORD_FILE || name == LOG_KEY ||
                   name == LOG_ORIGIN);
    if (!known) {
      usage("unknown option " + name + (migrate ? std::string(" for ") + MIGRATE : ""));
      return std::nullopt;
    }
    // A second occurrence of a name fails here, whether the two are written "--x v" or "--x=v".
    if (!given.emplace(name, value).second) {
      usage("repeated option " + name);
      return std::nullopt;
    }
  }
  Options options;
  options.migrate = migrate;
  if (given.count(STORE) != 0) {
    options.store = given[STORE];
    try {
      // checkPostgresTarget reports an unusable target, such as one holding a password, by
      // std::invalid_argument, whose message becomes the usage problem.
      orvex::keyserver::checkPostgresTarget(options.store);
    } catch (const std::invalid_argument& e) {
      usage(e.what());
      return std::nullopt;
    }
  }
  if (given.count(STORE_PASSWORD_FILE) != 0) {
    // A password file is refused without --store, in both modes.
    if (options.store.empty()) {
      usage(std::string(STORE_PASSWORD_FILE) + " needs " + STORE);
      return std::nullopt;
    }
    std::optional<std::string> secret = readSecretFile(given[STORE_PASSWORD_FILE]);
    if (!secret) {
      usage(std::string("cannot read ") + STORE_PASSWORD_FILE + " " + given[STORE_PASSWORD_FILE]);
      return std::nullopt;
    }
    options.storePassword = std::move(*secret);
    wipe(*secret);
  }
  if (migrate) {
    for (const char* name : {FROM, STORE}) {
      // operator[] inserts an empty string for an absent name, so an absent --from or --store
      // fails the same test as an empty one.
      if (given[name].empty()) {
        usage(std::string("missing or empty ") + name + " for " + MIGRATE);
        return std::nullopt;
      }
    }
    // Migrate returns here: listen, data and the API key are not asked for.
    options.from = given[FROM];
    return options;
  }
  // A secret given as a file is read here, in place of the value.
  for (const auto& [name, file] :
       {std::pair{API_KEY, API_KEY_FILE}, std::pair{PASSWORD, PASSWORD_FILE}}) {
    // A file form replaces the value in `given`, so the checks below treat both forms alike;
    // giving both forms is refused.
    if (given.count(file) == 0) continue;
    if (given.count(name) != 0) {
      usage(std::string("give ") + name + " or " + file + ", not both");
      return std::nullopt;
    }
    std::optional<std::string> secret = readSecretFile(given[file]);
    if (!secret) {
      usage(std::string("cannot read ") + file + " " + given[file]);
      return std::nullopt;
    }
    given[name] = std::move(*secret);
    wipe(*secret);
  }
  for (const char* name : {LISTEN, DATA, API_KEY, PASSWORD}) {
    // As above, absent and empty values are refused alike, including an API key or password read
    // from an empty file.
    if (given[name].empty()) {
      usage(std::string("missing or empty ") + name);
      return std::nullopt;
    }
  }
  const std::string& listen = given[LISTEN];
  // The last colon splits host and port, so "[::1]:8443" gives host "[::1]" and port "8443"; the
  // brackets stay until bareHost.
  const auto colon = listen.rfind(':');
  const std::string port = colon == std::string::npos ? std::string() : listen.substr(colon + 1);
  // A colon in first place means an empty host (":8443"). Digits only and at most five of them
  // keep stoul from throwing or overflowing; then "70000" is refused while "0" is taken.
  if (colon == 0 || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535) {
    usage("--listen needs HOST:PORT");
    return std::nullopt;
  }
  options.host = listen.substr(0, colon);
  if (given.count(TLS_NAME) != 0) {
    // "[]" becomes empty here and is refused.
    options.tlsName = bareHost(given[TLS_NAME]);
    if (options.tlsName.empty()) {
      usage(std::string("empty ") + TLS_NAME);
      return std::nullopt;
    }
  }
  options.port = static_cast<unsigned short>(std::stoul(port));
  options.data = given[DATA];
  options.logKey =
      given.count(LOG_KEY) != 0 ? given[LOG_KEY] : orvex::util::getPath(options.data, LOG_KEY_FILE);
  // With --listen [::1]:8443 and no --tls-name or --log-origin the origin is "::1/kova-keyserver";
  // a --tls-name takes the place of the host.
  options.logOrigin = given.count(LOG_ORIGIN) != 0
                          ? given[LOG_ORIGIN]
                          : (options.tlsName.empty() ? bareHost(options.host) : options.tlsName) +
                                LOG_ORIGIN_SUFFIX;
  options.apiKey = given[API_KEY];
  options.password = given[PASSWORD];
  return options;
}

// The users of the SQLite key server in `options.from`, copied into the
// database of `options.store`, which must be (or become) tied to the same
// authority.
int migrate(Options& options) {
  namespace keyserver = orvex::keyserver;
  // Both the CA certificate and the SQLite file must be present in the source directory.
  const std::string ca = orvex::util::getPath(options.from, keyserver::Authority::CA_CERTIFICATE_FILE);
  const std::string usersFile =
      orvex::util::getPath(options.from, keyserver::UserStore::DATABASE_FILE);
  std::ifstream caFile(ca);
  if (!caFile || !std::filesystem::exists(usersFile)) {
    std::cerr << PROGRAM << ": " << options.from << " is no key server data directory (needs "
              << keyserver::Authority::CA_CERTIFICATE_FILE << " and "
              << keyserver::UserStore::DATABASE_FILE << ")" << std::endl;
    return 1;
  }
  // The fingerprint of the source's CA is bound to the target below, so the database is tied to
  // the same authority as the SQLite server or must already be.
  const std::string fingerprint = keyserver::Authority::fingerprintOf(
      std::string(std::istreambuf_iterator<char>(caFile), std::istreambuf_iterator<char>()));
  keyserver::UserStore from(options.from);
  std::vector<keyserver::NewUser> users;
  // All users are read into memory first, so the import into PostgreSQL is one call.
  from.forEach([&users](const keyserver::NewUser& user) { users.push_back(user); });
  keyserver::PostgresStore to(options.store, options.storePassword);
  // The database password is wiped as soon as the connection is built from it.
  wipe(options.storePassword);
  to.bindAuthority(fingerprint);
  const auto imported = to.import(users);
  // The revocation hashes in these copies are wiped after the import; only the counts it returned
  // are used from here on.
  for (keyserver::NewUser& user : users) wipe(user.revocationHash);
  std::cout << "copied " << imported.copied << " user(s) from " << from.describe() << " to "
            << to.describe() << "; " << imported.alreadyPresent << " already there" << std::endl;
  return 0;
}

void configureTls(ssl::context& tls, const orvex::keyserver::Authority& authority) {
  SSL_CTX* handle = tls.native_handle();
  // Sets TLS 1.2 as the minimum, serves the TLS certificate with the CA certificate as its chain,
  // and checks that the private key matches the certificate. Any step that does not return 1 goes
  // to orvex::openssl::fail, and main's catch prints its message.
  if (SSL_CTX_set_min_proto_version(handle, TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate(handle, authority.tlsCertificate()) != 1 ||
      SSL_CTX_add1_chain_cert(handle, authority.certificate()) != 1 ||
      SSL_CTX_use_PrivateKey(handle, authority.tlsKey()) != 1 ||
      SSL_CTX_check_private_key(handle) != 1) {
    orvex::openssl::fail<std::runtime_error>("cannot set up TLS");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> options = parse(argc, argv);
  if (!options) return EXIT_USAGE;
  // With SIGPIPE ignored, writing to a peer that has closed its connection gives an error instead
  // of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (options->migrate) {
    try {
      // A migration error is printed with the "migrate" prefix and gives status 1.
      return migrate(*options);
    } catch (const std::exception& e) {
      std::cerr << PROGRAM << " " << MIGRATE << ": " << e.what() << std::endl;
      return 1;
    }
  }
  try {
    // The host without brackets is used both as the authority's default name and for resolving the
    // listen address.
    const std::string host = bareHost(options->host);
    orvex::keyserver::Authority authority(
        options->data, options->tlsName.empty() ? host : options->tlsName, options->password);
    // The trust store password is wiped once the authority has been built from it.
    wipe(options->password);
    std::unique_ptr<orvex::keyserver::Store> users;
    if (options->store.empty()) {
      users = std::make_unique<orvex::keyserver::UserStore>(options->data);
    } else {
      users =
          std::make_unique<orvex::keyserver::PostgresStore>(options->store, options->storePassword);
      wipe(options->storePassword);
    }
    // The authority is bound before the log is bound or any user is entered in it; the help text
    // states that a node whose authority differs from the database's refuses to start.
    users->bindAuthority(authority.fingerprint());
    // The log key is loaded from its sealed file, or made with generateKey and sealed when the
    // file does not exist yet.
    orvex::cryptobox::CheckpointSigner logSigner(
        authority.loadOrCreateSealedKey(options->logKey,
                                        &orvex::cryptobox::CheckpointSigner::generateKey),
        options->logOrigin);
    // origin() and publicKeyPem() are read here, before the signer is moved into the LogService
    // below.
    users->bindLog(logSigner.origin(), logSigner.publicKeyPem());
    // log.pub is rewritten on every start, through AtomicFile, with mode 0644 so clients can read
    // it.
    orvex::util::AtomicFile(orvex::util::getPath(options->data, LOG_PUBLIC_KEY_FILE), 0644)
        .commit(logSigner.publicKeyPem());
    // Registrations that have no "register" entry are entered in the log before any request is
    // served; the count goes to standard error.
    if (const std::size_t logged = users->logUnloggedUsers(); logged > 0)
      std::cerr << PROGRAM << ": entered " << logged << " earlier registration(s) in the log"
                << std::endl;
    orvex::keyserver::LogService log(*users, std::move(logSigner));
    asio::io_context io;
    // `log` is declared before `service` and so destroyed after it, which keeps the pointer valid
    // for the service's whole life.
    orvex::keyserver::KeyService service(options->apiKey, authority, *users, io, &log);
    // The API key is wiped once the service has been built from it.
    wipe(options->apiKey);

    ssl::context tls(ssl::context::tls_server);
    configureTls(tls, authority);
    tcp::resolver resolver(io);
    const auto endpoints =
        resolver.resolve(host, std::to_string(options->port), tcp::resolver::passive);
    orvex::keyserver::HttpsServer server(
        io, tls, endpoints.begin()->endpoint(),
        [&service](orvex::keyserver::HttpRequest request,
                   orvex::keyserver::HttpsServer::Respond respond) {
          service.handle(std::move(request), std::move(respond));
        });
    asio::signal_set signals(io, SIGINT, SIGTERM);
    // Stopping the server and the io_context makes run() return, main returns 0 and the objects
    // are destroyed in reverse order.
    signals.async_wait([&](const boost::system::error_code&, int) {
      server.stop();
      io.stop();
    });
    // The host is printed as given, brackets included, with the port actually bound, so port 0
    // shows the port that was chosen.
    std::cout << "listening on " << options->host << ":" << server.port() << std::endl;
    io.run();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << PROGRAM << ": " << e.what() << std::endl;
    return 1;
  }
}
