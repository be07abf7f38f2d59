// kova demo: the whole system end to end in a temporary directory.

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "command.h"
#include "core/uid.h"
#include "kit_session.h"
#include "orvex/kova_exceptions.h"
#include "orvex/text.h"
#include "orvex/values.h"
#include "serve_directory.h"
#include "servers.h"

namespace kova_cli {
namespace {

namespace fs = std::filesystem;
using orvex::kova::KovaKit;
using Clock = std::chrono::steady_clock;

constexpr const char* NAME = "demo";
constexpr const char* WHO = "kova demo";
constexpr const char* NAMESPACE = "team";
constexpr const char* FIRST_MESSAGE = "Hello Bob, this is Alice. The team meets at nine.";
constexpr const char* SECOND_MESSAGE = "Alice again, under the team's new key.";
// Hex digits for the random body of each UID; the mark and body length come from the uid header.
constexpr const char* UID_ALPHABET = "0123456789abcdef";

const std::string HELP = R"(usage: kova demo

Runs the whole system end to end in a temporary directory:
  1. starts the message service (kova-relay) and the key server
     (kova-keyserver) on free ports of 127.0.0.1,
  2. makes two users, Alice and Bob, each registered at the key server,
  3. Alice encrypts a message for the namespace "team" (Alice's whitelist
     admits Bob, so she may give him the team's key),
  4. Bob decrypts it: his Kit asks Alice for the key it lacks,
  5. the same text a second time is refused as a replay,
  6. Alice rekeys "team": her next message has a new key ID, and Bob
     opens it too.
Prints each step with its time; exits 0 only if every step worked. Stops
the servers and removes everything it made at the end, also on Ctrl-C.

Example:
  kova demo
)";

// A temporary directory removed with everything in it.
class TemporaryDirectory {
 public:
  // mkdtemp rewrites the trailing XXXXXX in place, which is why the pattern is a mutable string
  // whose data() is passed.
  TemporaryDirectory() {
    const fs::path base = fs::temp_directory_path();
    std::string pattern = (base / "kova-demo-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw Failure("cannot make a temporary directory in " + base.string());
    path_ = pattern;
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  // Errors are swallowed so that this destructor cannot throw, even while an exception is
  // unwinding.
  ~TemporaryDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Stopped by Ctrl-C or SIGTERM.
class Interrupted : public std::runtime_error {
 public:
  Interrupted() : std::runtime_error("interrupted") {}
};

// Numbers and times the steps; "<n>. <what> (<seconds> s)".
class Steps {
 public:
  // done() reports the time since the previous done() or restart(), while total() runs from
  // construction.
  Steps() : start_(Clock::now()) {}

  void done(const std::string& what) {
    const auto now = Clock::now();
    std::ostringstream line;
    // The count rises before printing, so the first line reads " 1. ..."; a 1.234 s gap prints as
    // "(1.23 s)".
    line << std::setw(2) << ++count_ << ". " << what << "  (" << std::fixed << std::setprecision(2)
         << std::chrono::duration<double>(now - last_).count() << " s)";
    std::cout << line.str() << std::endl;
    last_ = now;
  }
  void detail(const std::string& text) { std::cout << "      " << text << std::endl; }
  void restart() { last_ = Clock::now(); }
  double total() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

 private:
  Clock::time_point start_;
  Clock::time_point last_ = Clock::now();
  int count_ = 0;
};

// A UID is the uid mark followed by BODY_LENGTH random hex digits.
std::string newUid() {
  return orvex::util::uid::MARK +
         orvex::util::random::generateString(static_cast<int>(orvex::util::uid::BODY_LENGTH), UID_ALPHABET);
}

// Reads the KEY_ID field of the protected text's JSON; the demo compares two of these to prove the
// rekey took effect.
std::string keyIdOf(const std::string& text) {
  return orvex::util::json::decode(text).getString("KEY_ID");
}

class Demo {
 public:
  Demo() = default;

  // Destruction order carries meaning here. The inner block ends the ServeDirectory after the
  // servers stop. The TemporaryDirectory is removed only when run returns, after the closing lines
  // are printed.
  int run() {
    Steps steps;
    const TemporaryDirectory temporary;
    std::cout << "Kova demo in " << temporary.path() << "\n" << std::endl;
    // Stays a failure unless steps_ returns normally. An exception is reported and cleanup still
    // runs.
    int status = EXIT_FAILURE_STATUS;
    {
      ServeDirectory directory(temporary.path() + "/servers", std::nullopt);
      try {
        status = steps_(steps, directory);
      } catch (const Interrupted&) {
        std::cerr << WHO << ": interrupted; stopping and cleaning up" << std::endl;
      } catch (const std::exception& e) {
        std::cerr << WHO << ": step failed: " << e.what() << std::endl;
      }
      // On every path, the Kits are closed before the servers stop, including after an
      // interruption or a failed step.
      closeKits();
      // A server that does not stop cleanly turns an otherwise successful run into exit status 1.
      if (!servers_.stop(WHO)) status = EXIT_FAILURE_STATUS;
    }
    if (status == EXIT_OK) {
      std::cout << "\nEvery step worked (" << std::fixed << std::setprecision(2) << steps.total()
                << " s). Servers stopped; " << temporary.path() << " removed." << std::endl;
    } else {
      std::cout << "\nThe demo did not complete. Servers stopped; " << temporary.path()
                << " removed." << std::endl;
    }
    return status;
  }

 private:
  // Runs a library call on a thread of its own while this thread watches for
  // Ctrl-C and keeps the servers' output drained.
  template <typename Result>
  Result call(const std::string& message, std::function<Result()> work) {
    // checkServers is the watch handed to withProgress, so an interruption or a crashed server
    // surfaces as the exception it throws.
    return withProgress<Result>(message, std::move(work), [this] { checkServers(); });
  }

  void checkServers() {
    // Reads each child's output so that a full pipe does not stall a server.
    for (ChildProcess* child : servers_.children()) child->readLines();
    // Takes every pending signal. stopRequested stays set once seen, so a single check after the
    // loop is enough.
    while (signals_.take() != SignalWatch::Signal::kNone) {
    }
    if (signals_.stopRequested()) {
      // Wakes a Kit waiting for a key; the call then ends with an error.
      stopKitsAndServers();
      throw Interrupted();
    }
    // A server that ended on its own aborts the demo with its name and status, such as "<name>
    // stopped (exit status 1)".
    for (ChildProcess* child : servers_.children()) {
      if (child->exited()) {
        const std::string what = child->name() + " stopped (" + child->howItEnded() + ")";
        stopKitsAndServers();
        throw Failure(what);
      }
    }
  }

  // Closes the Kits without freeing them, then stops the servers; closeKits still has to reset the
  // pointers afterwards.
  void stopKitsAndServers() {
    for (KovaKit* kit : {alice_.get(), bob_.get()}) {
      if (kit == nullptr) continue;
      try {
        kit->close();
      } catch (const std::exception&) {
        // Only the state file can fail here, and the demo keeps none.
      }
    }
    servers_.stop(WHO);
  }

  void closeKits() {
    // Bob's Kit is destroyed before Alice's, the reverse of the order they were made in.
    bob_.reset();
    alice_.reset();
  }

  int steps_(Steps& steps, ServeDirectory& directory) {
    steps.restart();
    // Ports 0 and 0 let the servers take free ports, which are read back with relayPort() and
    // keyServerPort(). A false return is handled as an interruption during startup.
    if (!servers_.start(signals_, directory, {"127.0.0.1", 0, 0})) throw Interrupted();
    steps.done("Started the message service (kova-relay) on 127.0.0.1:" +
               std::to_string(servers_.relayPort()) + " and the key server (kova-keyserver) on " +
               "https://127.0.0.1:" + std::to_string(servers_.keyServerPort()));
    // Returns the path of the configuration file written for the clients, which both Kits open
    // below.
    const std::string config = servers_.writeClientConfiguration(directory);
    steps.detail("client configuration: " + config);

    const std::string aliceUid = newUid();
    const std::string bobUid = newUid();
    // Alice gives her keys to Bob only; Bob gives his to nobody.
    alice_ = call<std::unique_ptr<KovaKit>>("Making Alice's identity", [&] {
      return std::make_unique<KovaKit>(aliceUid, "alice's password", admitting({bobUid}), config);
    });
    steps.done("Alice's identity made and registered at the key server (UID " + aliceUid + ")");
    bob_ = call<std::unique_ptr<KovaKit>>("Making Bob's identity", [&] {
      return std::make_unique<KovaKit>(bobUid, "bob's password", admitting({}), config);
    });
    steps.done("Bob's identity made and registered at the key server (UID " + bobUid + ")");

    const std::string first = call<std::string>("Alice encrypts", [&] {
      return alice_->encryptMessage(orvex::kova::Message(FIRST_MESSAGE, "", ""), NAMESPACE);
    });
    // Kept so that the rekeyed message's key ID can be compared against it.
    const std::string firstKey = keyIdOf(first);
    steps.done(std::string("Alice encrypted a message for namespace \"") + NAMESPACE +
               "\" under key ID " + firstKey + " (" + std::to_string(first.size()) +
               " bytes of signed JSON)");

    // Bob's Kit lacks the team key at this point, so this call waits while it asks Alice for it.
    const std::string read = call<std::string>("Bob decrypts (asking Alice for the key)", [&] {
      return bob_->decryptMessage(first).secretData();
    });
    if (read != FIRST_MESSAGE) throw Failure("Bob read something else: " + read);
    steps.done("Bob fetched key " + firstKey + " from Alice and decrypted: \"" + read + "\"");

    // Here success is the ReplayException, whose text is returned. A decrypt that returns normally
    // yields nothing and becomes a Failure below; any other exception passes through to run().
    const std::optional<std::string> refusal = call<std::optional<std::string>>(
        "Replaying the message to Bob", [&]() -> std::optional<std::string> {
          try {
            bob_->decryptMessage(first);
          } catch (const orvex::kova::ReplayException& e) {
            return std::string(e.what());
          }
          return std::nullopt;
        });
    if (!refusal) throw Failure("Bob accepted the same message twice");
    steps.done("The same text again was refused as a replay: \"" + *refusal + "\"");

    // Rekey and encrypt share one call, so the new key ID is taken from the very next message.
    const std::string second = call<std::string>("Alice rekeys and encrypts", [&] {
      alice_->rekey(NAMESPACE);
      return alice_->encryptMessage(orvex::kova::Message(SECOND_MESSAGE, "", ""), NAMESPACE);
    });
    const std::string secondKey = keyIdOf(second);
    // An unchanged key ID means the rekey had no effect on the next message, so the step fails.
    if (secondKey == firstKey) throw Failure("the rekey kept key ID " + firstKey);
    steps.done(std::string("Alice rekeyed \"") + NAMESPACE + "\": her next message has key ID " +
               secondKey + " (was " + firstKey + ")");

    const std::string readAgain = call<std::string>("Bob decrypts under the new key", [&] {
      return bob_->decryptMessage(second).secretData();
    });
    if (readAgain != SECOND_MESSAGE) throw Failure("Bob read something else: " + readAgain);
    steps.done("Bob fetched the new key and decrypted: \"" + readAgain + "\"");

    // Closing and stopping here times the shutdown as a step of its own. run() calls closeKits and
    // stop again afterwards.
    closeKits();
    if (!servers_.stop(WHO)) throw Failure("a server did not stop cleanly");
    steps.done("Closed both Kits and stopped both servers");
    return EXIT_OK;
  }

  // Declared first: signals are watched before any child exists.
  SignalWatch signals_;
  // Members are destroyed in reverse order: the Kits before the servers, and the signal watch
  // last.
  LocalServers servers_;
  std::unique_ptr<KovaKit> alice_;
  std::unique_ptr<KovaKit> bob_;
};

// demo takes no options. Arguments with no valued options and no flags turns any word into a
// UsageError.
int run(const std::vector<std::string>& words) {
  const Arguments args(words, {});
  (void)args;
  Demo demo;
  return demo.run();
}

// Adds "demo" to the command table while statics are initialised; nothing else refers to this
// object.
const Registration registration{
    {NAME, "run the whole system end to end in a temporary directory", HELP, run}};

}  // namespace
}  // namespace kova_cli
