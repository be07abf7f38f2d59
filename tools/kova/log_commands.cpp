// `kova audit` and `kova log verify`: reading the key server's transparency
// log from the outside.

#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "command.h"
#include "kit_session.h"
#include "orvex/property_store.h"
#include "pki/key_transparency_monitor.h"

namespace kova_cli {
namespace {

using orvex::cryptobox::KeyTransparencyMonitor;
using orvex::cryptobox::MonitoredLog;

constexpr const char* CONFIG = "--config";
constexpr const char* UID = "--uid";
constexpr const char* CHECKPOINT = "--checkpoint";
constexpr const char* SAVE = "--save";
constexpr const char* VERIFY = "verify";
// Checkpoint files may hold at most 16384 bytes; readCheckpointFile reads one byte more to tell a
// file of exactly this size from a larger one.
constexpr std::size_t MAX_CHECKPOINT_BYTES = 16 * 1024;

const std::string AUDIT_HELP = R"(usage: kova audit --config FILE --uid UID

Lists every entry of the key server's transparency log for UID: each
certificate issued for it ("register") and each revocation ("revoke"), with
its position in the log, its time (UTC) and the SHA-256 of the certificate.
The whole log is read and checked against the server's signed checkpoint
first (key_transparency_log_key and key_transparency_log_origin of the
configuration), so no entry can be left out of what is shown.

Each entry's key is compared with the key of UID's identity stored here
(opened with the user's password, from KOVA_PASSWORD or a prompt without
echo). Exits 1 when an entry carries another key: a certificate this
identity did not ask for, or one of an earlier identity of the same UID
(revoked and made again). Exits 0 when every entry carries this identity's
key.

Example:
  kova audit --config ~/kova-servers/client.config --uid ~0123456789abcdef0123456789abcdef01234567
)";

const std::string LOG_HELP = R"(usage: kova log verify --config FILE [--checkpoint FILE[,FILE...]] [--save FILE]

Reads the key server's whole transparency log, recomputes its Merkle root
from every entry and checks it against the server's current checkpoint,
signed with the log key (key_transparency_log_key of the configuration).
Each checkpoint file given (one kept earlier with --save, another user's, a
client's <UID>.checkpoint file beside its key store) must be signed by the
same log and be a prefix of today's log: the same root for its size, and the
server's consistency proof must hold. Exits 1 on any mismatch: the log was
changed, lost entries, or shows different users different trees.

Options:
  --checkpoint FILES   comma-separated checkpoint files to compare
  --save FILE          write the server's checkpoint, once verified, to FILE

To compare views, let several users or sites run this now and then and
exchange their saved checkpoints (docs/security.md, "Key transparency").
)";

std::string hex(const std::string& bytes) { return KeyTransparencyMonitor::hex(bytes); }

// A monitor that cannot be built from the settings becomes one Failure line through explain.
std::unique_ptr<KeyTransparencyMonitor> openMonitor(const orvex::PropertyStore& settings) {
  try {
    return std::make_unique<KeyTransparencyMonitor>(settings);
  } catch (const std::exception& e) {
    throw Failure(explain(e));
  }
}

// fetchLog runs on its own thread behind a progress bar; capturing the monitor by reference holds
// because withProgress waits for it to end.
MonitoredLog readLog(const KeyTransparencyMonitor& monitor) {
  try {
    return withProgress<MonitoredLog>("Reading the transparency log",
                                      [&] { return monitor.fetchLog(); });
  } catch (const std::exception& e) {
    throw Failure(explain(e));
  }
}

// Unlike library errors, a load failure keeps the library's own text in parentheses instead of
// going through explain.
orvex::PropertyStore loadConfig(const std::string& path) {
  try {
    return orvex::PropertyStore::load(path);
  } catch (const std::exception& e) {
    throw Failure("cannot read the configuration file " + path + " (" + e.what() + ")");
  }
}

// gmtime_r fails for times it cannot represent, and the raw number of seconds is printed then. The
// 32-byte buffer holds the 20 characters of this form plus its terminator.
std::string utcTime(std::int64_t seconds) {
  const auto time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  if (::gmtime_r(&time, &parts) == nullptr) return std::to_string(seconds);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// Empty items are skipped: "a,,b," yields a and b, and an empty option yields no files.
std::vector<std::string> splitList(const std::string& list) {
  std::vector<std::string> items;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) items.push_back(item);
  return items;
}

// At most MAX_CHECKPOINT_BYTES + 1 bytes are read and the string is cut to what gcount reports;
// getting the extra byte means the file is over the limit, so a file of 16384 bytes passes and one
// of 16385 fails.
std::string readCheckpointFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure("cannot read the checkpoint file " + path);
  std::string text;
  text.resize(MAX_CHECKPOINT_BYTES + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > MAX_CHECKPOINT_BYTES) throw Failure(path + " is too large for a checkpoint");
  return text;
}

// Arguments and UID are checked, then the configuration is loaded and the password read, all
// before any network call, so usage and password problems show up without waiting for the log.
int audit(const std::vector<std::string>& words) {
  const Arguments args(words, {CONFIG, UID});
  const std::string config = args.require(CONFIG);
  const std::string uid = checkUid(UID, args.require(UID));
  silenceLibraryLog();
  const orvex::PropertyStore settings = loadConfig(config);
  const Secret password = readPassword(uid);
  std::string ownKey;
  try {
    // The key of the identity stored here, compared byte for byte with each entry's key below; a
    // wrong password or a missing identity ends the command at this point.
    ownKey = KeyTransparencyMonitor::identityKey(settings, uid, password.get());
  } catch (const std::exception& e) {
    throw Failure("cannot open the identity of " + uid + " (" + e.what() +
                  "): run kova init, or check the password");
  }
  const std::unique_ptr<KeyTransparencyMonitor> monitor = openMonitor(settings);
  const MonitoredLog log = readLog(*monitor);
  // shown counts entries for this UID, foreign those whose key differs; any foreign entry makes
  // the exit status 1, but only after every entry is listed.
  std::size_t shown = 0, foreign = 0;
  std::cout << "Log of " << log.size << " entries, root " << hex(log.root)
            << " (checked against the signed checkpoint)\n";
  for (const auto& entry : log.entries) {
    // Entries of other UIDs are not printed, though they were part of the whole log that was
    // fetched.
    if (entry.uid != uid) continue;
    ++shown;
    const bool mine = entry.key == ownKey;
    if (!mine) ++foreign;
    std::cout << entry.index << "  " << entry.event << "  " << utcTime(entry.time)
              << "  certificate sha256 " << hex(entry.certificateSha256) << "  "
              << (mine ? "this identity's key" : "ANOTHER KEY") << "\n";
  }
  std::cout << shown << " entries for " << uid;
  if (foreign != 0) {
    std::cout << "; " << foreign << " with another key than this identity's" << std::endl;
    return EXIT_FAILURE_STATUS;
  }
  std::cout << std::endl;
  return EXIT_OK;
}

int logCommand(const std::vector<std::string>& words) {
  // Only the action verify exists, and it must come first, before any option.
  if (words.empty() || words.front() != VERIFY)
    throw UsageError(words.empty() ? "missing the action (verify)"
                                   : "unknown action '" + words.front() + "'");
  // The action word is dropped so Arguments sees only the options.
  const Arguments args({words.begin() + 1, words.end()}, {CONFIG, CHECKPOINT, SAVE});
  const std::string config = args.require(CONFIG);
  silenceLibraryLog();
  const orvex::PropertyStore settings = loadConfig(config);
  std::vector<std::string> checkpoints;
  if (const auto list = args.get(CHECKPOINT)) checkpoints = splitList(*list);
  std::vector<std::string> notes;
  // Checkpoint files are read before the log is fetched, so a missing or oversized file fails at
  // once instead of after the slow read.
  for (const std::string& path : checkpoints) notes.push_back(readCheckpointFile(path));
  const std::unique_ptr<KeyTransparencyMonitor> monitor = openMonitor(settings);
  const MonitoredLog log = readLog(*monitor);
  std::cout << "Log of " << log.size << " entries, root " << hex(log.root)
            << ": every entry checked against the server's signed checkpoint\n";
  int status = EXIT_OK;
  // notes[i] came from checkpoints[i], so the index names the file in the report; every file is
  // checked even after a mismatch.
  for (std::size_t i = 0; i < notes.size(); ++i) {
    try {
      monitor->checkConsistent(notes[i], log);
      std::cout << checkpoints[i] << ": consistent\n";
    } catch (const std::exception& e) {
      std::cout << checkpoints[i] << ": MISMATCH: " << e.what() << "\n";
      status = EXIT_FAILURE_STATUS;
    }
  }
  // The checkpoint is saved whenever the log was read, also when a compared file mismatched, since
  // status only changes the exit code; trunc overwrites an existing file.
  if (const auto save = args.get(SAVE)) {
    std::ofstream out(*save, std::ios::binary | std::ios::trunc);
    out << log.checkpoint;
    // flush() returns the stream, whose state then reflects a failed open or write.
    if (!out.flush()) throw Failure("cannot write " + *save);
    std::cout << "Checkpoint saved in " << *save << "\n";
  }
  std::cout << std::flush;
  return status;
}

}  // namespace

// Declared static at namespace scope, so each is constructed before main runs.
static const Registration auditRegistration{
    {"audit", "list the transparency log's entries for a UID and check their keys", AUDIT_HELP,
     audit}};
static const Registration logRegistration{
    {"log", "verify the key server's transparency log and compare checkpoints", LOG_HELP,
     logCommand}};

}  // namespace kova_cli
