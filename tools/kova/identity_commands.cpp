// kova init, kova encrypt, kova decrypt: one user's side, from the command
// line, against the servers named in a configuration file.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "command.h"
#include "kit_session.h"
#include "orvex/message.h"

namespace kova_cli {
namespace {

using orvex::kova::KovaKit;

constexpr const char* CONFIG = "--config";
constexpr const char* UID = "--uid";
constexpr const char* NS = "--ns";
constexpr const char* ALLOW = "--allow";
constexpr const char* SERVE_KEYS = "--serve-keys";
// Protected texts and messages are read whole; this bounds what a stray
// input can cost.
constexpr std::size_t MAX_INPUT_BYTES = 16 * 1024 * 1024;
// One day in seconds, the longest that --serve-keys accepts.
constexpr long MAX_SERVE_SECONDS = 24L * 3600;

const std::string INIT_HELP = R"(usage: kova init --config FILE --uid UID

Makes the identity of UID (key pairs, and a certificate from the key server,
where it is registered) and stores it sealed with the user's password; when
it exists already, loads and checks it. UID is '~' and 40 printable
characters other than '/'. Only this command creates identities: encrypt and
decrypt refuse a UID that has none.

The password comes from the environment variable KOVA_PASSWORD or is asked
for on the terminal without echo (twice for a new identity); it is never
taken from the command line. It is also the revocation password that
`kova revoke` needs.

Example:
  kova serve --data ~/kova-servers      (in another terminal)
  kova init --config ~/kova-servers/client.config --uid ~0123456789abcdef0123456789abcdef01234567
)";

const std::string ENCRYPT_HELP =
    R"(usage: kova encrypt --config FILE --uid UID --ns NAMESPACE
                    [--allow UID[,UID...]] [--serve-keys SECONDS]

Reads a message on standard input and writes its protected text (signed
JSON) on standard output. Every user who holds the namespace's group key can
open it.

Key sharing needs the holder online: a reader who lacks the key asks the
sender, so the sender's Kit must be running to answer. Without --serve-keys
this command ends once the text is written and nobody can fetch its key.
With --serve-keys it stays up that many seconds after writing the text (or
until Ctrl-C) and gives the key to the users named by --allow, and to no one
else. The group key lives only as long as the process: each run encrypts
under a new one.

Options:
  --ns NAMESPACE         the group or channel the message is for
  --allow UIDS           comma-separated users who may get the key
  --serve-keys SECONDS   answer key requests this long after writing

The password comes from KOVA_PASSWORD or a prompt without echo.

Example:
  echo 'hello team' | kova encrypt --config client.config --uid ALICE --ns team \
      --allow BOB --serve-keys 120 > msg.json
  (standard output is closed once the text is written, so it may also be
  piped straight into the reader's kova decrypt)
)";

const std::string DECRYPT_HELP = R"(usage: kova decrypt --config FILE --uid UID

Reads a protected text on standard input, checks its sender's signature and
that it is no replay, and writes the message on standard output. A group key
this user lacks is asked for from the sender, whose kova encrypt must still be
running with --serve-keys and must --allow this user; the wait is bounded by
automatic_query_timeout in the configuration.

The password comes from KOVA_PASSWORD or a prompt without echo.

Example:
  kova decrypt --config client.config --uid BOB < msg.json
)";

const std::string REVOKE_HELP = R"(usage: kova revoke --config FILE --uid UID

Revokes the registration of UID at the key server, proven by the password the
identity was made with, and removes the identity's files here. The UID can
then be set up again with kova init (with new keys). For an identity that is
lost, compromised, or was registered but could not be saved.

The password comes from KOVA_PASSWORD or a prompt without echo.
)";

const std::string PASSWD_HELP = R"(usage: kova passwd --config FILE --uid UID

Seals the identity of UID under a new password. Asks for the current password
and then twice for the new one; with KOVA_PASSWORD set, that is the current
password and KOVA_NEW_PASSWORD the new one. The revocation password at the
key server (for kova revoke) stays the one the identity was made with.
)";

constexpr const char* NEW_PASSWORD_VARIABLE = "KOVA_NEW_PASSWORD";

// Reads in 64 KiB blocks. The final short read sets failbit, but gcount() still reports its bytes,
// which the || keeps. Size is checked after each append, so an input of exactly 16 MiB passes and
// one byte more fails.
std::string readAll(std::istream& in) {
  std::string text;
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (text.size() > MAX_INPUT_BYTES) throw Failure("standard input is larger than 16 MiB");
  }
  return text;
}

// Every comma-separated part goes through checkUid under the --allow name, so "A,B" gives two
// UIDs. An empty part between commas, as in "A,,B", also reaches checkUid.
std::vector<std::string> splitUids(const std::string& list) {
  std::vector<std::string> uids;
  std::stringstream in(list);
  std::string uid;
  while (std::getline(in, uid, ',')) uids.push_back(checkUid(ALLOW, uid));
  return uids;
}

// stol skips leading whitespace and takes a sign, and the used count rejects trailing text such as
// "5s". Any exception, whether from no digits or a value beyond long, becomes -1 and thus the
// UsageError. From 0 to 86400 inclusive is accepted.
long parseSeconds(const std::string& text) {
  long value = -1;
  try {
    std::size_t used = 0;
    value = std::stol(text, &used);
    if (used != text.size()) value = -1;
  } catch (const std::exception&) {
    value = -1;
  }
  if (value < 0 || value > MAX_SERVE_SECONDS)
    throw UsageError(std::string(SERVE_KEYS) + " needs a number of seconds from 0 to 86400, not '" +
                     text + "'");
  return value;
}

// For a stored identity this asks for the password once and openKit loads it. For a new one,
// readNewPassword asks for a password and openKit makes and registers the identity. The Kit is
// released at once, since only making or loading it matters here.
int init(const std::vector<std::string>& words) {
  const Arguments args(words, {CONFIG, UID});
  const std::string config = args.require(CONFIG);
  const std::string uid = checkUid(UID, args.require(UID));
  const bool stored = identityStored(uid, config);
  const Secret password = stored ? readPassword(uid) : readNewPassword(uid, "New password");
  std::unique_ptr<KovaKit> kit = openKit(uid, password, admitting({}), config);
  kit.reset();
  std::cout << "The identity of " << uid << " is ready (registered at the key server)."
            << std::endl;
  return EXIT_OK;
}

int encrypt(const std::vector<std::string>& words) {
  const Arguments args(words, {CONFIG, UID, NS, ALLOW, SERVE_KEYS});
  const std::string config = args.require(CONFIG);
  const std::string uid = checkUid(UID, args.require(UID));
  const std::string ns = args.require(NS);
  if (ns.empty()) throw UsageError(std::string(NS) + " needs a name");
  const std::vector<std::string> allowed =
      args.has(ALLOW) ? splitUids(*args.get(ALLOW)) : std::vector<std::string>{};
  // 0 means no serving: the text is written and the Kit is closed at once.
  const long serveSeconds = args.has(SERVE_KEYS) ? parseSeconds(*args.get(SERVE_KEYS)) : 0;
  // Checked before standard input or the password is read, so a UID without an identity fails
  // without consuming input.
  requireIdentity(uid, config);
  // Watched from the start, so a Ctrl-C while serving keys ends cleanly.
  SignalWatch signals;
  const std::string message = readAll(std::cin);
  const Secret password = readPassword(uid);
  std::unique_ptr<KovaKit> kit = openKit(uid, password, admitting(allowed), config);
  std::string text;
  try {
    // Any library error becomes a Failure worded by explain().
    text = kit->encryptMessage(orvex::kova::Message(message, "", ""), ns);
  } catch (const std::exception& e) {
    throw Failure(explain(e));
  }
  // endl flushes, so the whole text has left before standard output is redirected below.
  std::cout << text << std::endl;
  if (!std::cout) throw Failure("cannot write the protected text");
  if (serveSeconds > 0) {
    // The reader of the text sees its end now, so it can be piped straight
    // into `kova decrypt` while this process answers the key request.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::close(null);
    }
    std::cerr << "Answering key requests for " << serveSeconds << " s (Ctrl-C to stop)."
              << std::endl;
    // A steady-clock deadline, so changes to the wall clock neither shorten nor extend the serving
    // time.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(serveSeconds);
    while (!signals.stopRequested() && std::chrono::steady_clock::now() < end) {
      pollfd fd{signals.fd(), POLLIN, 0};
      ::poll(&fd, 1, 500);
      // Drains every pending signal; a stop stays recorded in stopRequested, which the loop
      // condition tests.
      while (signals.take() != SignalWatch::Signal::kNone) {
      }
    }
  }
  kit->close();
  return EXIT_OK;
}

int decrypt(const std::vector<std::string>& words) {
  const Arguments args(words, {CONFIG, UID});
  const std::string config = args.require(CONFIG);
  const std::string uid = checkUid(UID, args.require(UID));
  requireIdentity(uid, config);
  const std::string text = readAll(std::cin);
  const Secret password = readPassword(uid);
  std::unique_ptr<KovaKit> kit = openKit(uid, password, admitting({}), config);
  std::string message;
  try {
    // withProgress wraps the call because decrypting may wait up to the configured query timeout
    // for the sender's key.
    message = withProgress<std::string>("Decrypting (asking the sender for a missing key)",
                                        [&] { return kit->decryptMessage(text).secretData(); });
  } catch (const std::exception& e) {
    // A parse failure, recognised by the library's message text, is reported as input that is no
    // protected message. Every other error goes through explain().
    if (std::string(e.what()).find("Could not parse JSON") != std::string::npos)
      throw Failure("standard input is not a protected message (" + std::string(e.what()) + ")");
    throw Failure(explain(e));
  }
  // Flushed without a newline, so the output is exactly the decrypted message.
  std::cout << message << std::flush;
  if (!std::cout) throw Failure("cannot write the message");
  kit->close();
  return EXIT_OK;
}

int revoke(const std::vector<std::string>& words) {
  const Arguments args(words, {CONFIG, UID});
  const std::string config = args.require(CONFIG);
  const std::string uid = checkUid(UID, args.require(UID));
  // No requireIdentity check here, because revoking must work for an identity that is lost. Only
  // the configuration file has to be readable.
  if (::access(config.c_str(), R_OK) != 0)
    throw Failure("cannot read the configuration file " + config);
  const Secret password = readPassword(uid);
  try {
    withProgress<bool>("Revoking " + uid, [&] {
      // The key server checks the password the identity was made with, whatever password now seals
      // the files.
      KovaKit::revokeIdentity(uid, password.get(), config);
      return true;
    });
  } catch (const std::exception& e) {
    throw Failure(explain(e));
  }
  std::cout << "The registration of " << uid
            << " is revoked and its identity files are removed; kova init sets it up anew."
            << std::endl;
  return EXIT_OK;
}

int passwd(const std::vector<std::string>& words) {
  const Arguments args(words, {CONFIG, UID});
  const std::string config = args.require(CONFIG);
  const std::string uid = checkUid(UID, args.require(UID));
  requireIdentity(uid, config);
  const Secret current = readPassword(uid);
  Secret next;
  // With PASSWORD_VARIABLE set, even to an empty value, there is no prompt. The new password must
  // then come from KOVA_NEW_PASSWORD, which may not be empty.
  if (std::getenv(PASSWORD_VARIABLE) != nullptr) {
    const char* given = std::getenv(NEW_PASSWORD_VARIABLE);
    if (given == nullptr || *given == '\0')
      throw Failure(std::string("set ") + NEW_PASSWORD_VARIABLE + " to the new password");
    next = Secret(given);
  } else {
    next = readNewPassword(uid, "New password");
  }
  try {
    // The current password unseals the identity and the new one reseals it. The key server's
    // revocation password does not change.
    KovaKit::changePassword(uid, current.get(), next.get(), config);
  } catch (const std::exception& e) {
    throw Failure(explain(e));
  }
  std::cout << "The identity of " << uid << " is sealed under the new password." << std::endl;
  return EXIT_OK;
}

// Five commands register from this file. Their order does not matter, since the registry is a map
// keyed by name.
const Registration passwdRegistration{
    {"passwd", "seal a user's identity under a new password", PASSWD_HELP, passwd}};
const Registration revokeRegistration{
    {"revoke", "revoke a user's registration at the key server", REVOKE_HELP, revoke}};
const Registration initRegistration{
    {"init", "make or load a user's identity and register it at the key server", INIT_HELP, init}};
const Registration encryptRegistration{
    {"encrypt", "protect a message from standard input for a namespace", ENCRYPT_HELP, encrypt}};
const Registration decryptRegistration{
    {"decrypt", "open a protected message from standard input", DECRYPT_HELP, decrypt}};

}  // namespace
}  // namespace kova_cli
