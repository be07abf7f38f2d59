/*
 * Gathers what the kova commands need before talking to the library: a checked UID, a password
 * from KOVA_PASSWORD or from the terminal with echo off, a readable configuration that holds the
 * identity, and an opened KovaKit. Library exceptions on these paths go through explain, which
 * maps each to one line naming the likely cause, and are rethrown as Failure. silenceLibraryLog
 * has to run before any library call that could log.
 */
#include "kit_session.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "core/uid.h"
#include "orvex/log.h"

namespace kova_cli {
namespace {

// Reading stops with a Failure when the 4097th character arrives; a password of exactly 4096
// characters is accepted.
constexpr std::size_t MAX_PASSWORD_LENGTH = 4096;
constexpr const char* TERMINAL = "/dev/tty";

// Restores the terminal's echo however the prompt ends.
class EchoOff {
 public:
  // When tcgetattr fails, for instance because the descriptor is no terminal, nothing is changed
  // and active_ stays false, so the destructor leaves the terminal alone. TCSAFLUSH also discards
  // input typed before the prompt appeared.
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  ~EchoOff() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

Secret promptPassword(const std::string& prompt) {
  // The terminal device is opened directly rather than standard input, so data piped into the
  // command (as in `echo hi | kova encrypt`) is not taken as the password; O_NOCTTY keeps this
  // open from making it the process's controlling terminal.
  const Descriptor tty(::open(TERMINAL, O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (tty.get() < 0) {
    throw Failure(std::string("no password: set ") + PASSWORD_VARIABLE +
                  " or run on a terminal to be asked");
  }
  if (::write(tty.get(), prompt.data(), prompt.size()) < 0)
    throw Failure("cannot ask for a password");
  std::string text;
  {
    const EchoOff echoOff(tty.get());
    char c = 0;
    // Newline or carriage return ends the password; end of input or a failed read ends it too,
    // keeping what was typed so far.
    while (::read(tty.get(), &c, 1) == 1 && c != '\n' && c != '\r') {
      if (text.size() >= MAX_PASSWORD_LENGTH) {
        // The partial text is moved into a Secret before throwing, so it is dropped the way a
        // password is.
        Secret drop(std::move(text));
        throw Failure("password too long");
      }
      text.push_back(c);
    }
  }
  // The Enter key was not echoed, so the line is ended here, after echo is back on.
  const char newline = '\n';
  (void)::write(tty.get(), &newline, 1);
  return Secret(std::move(text));
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

void silenceLibraryLog() {
  // The command reports failures itself, in its own words; the library's
  // lines would only repeat them, and standard output carries the results.
  orvex::Log::setLogConditions(orvex::LOG_LEVEL_ERROR + 1, 0);
  orvex::Log::setSink([](int, int, const std::string&) {});
}

std::string checkUid(const std::string& option, const std::string& uid) {
  if (!orvex::util::uid::isWellFormed(uid)) {
    throw UsageError(option + " needs '~' followed by 40 printable characters (no '/'), not '" +
                     uid + "'");
  }
  return uid;
}

Secret readPassword(const std::string& uid) {
  Secret password;
  // A variable that is set but empty still wins over the prompt and then fails the emptiness check
  // below.
  if (const char* fromEnvironment = std::getenv(PASSWORD_VARIABLE)) {
    password = Secret(fromEnvironment);
  } else {
    password = promptPassword("Password for " + uid + ": ");
  }
  if (password.get().empty()) throw Failure("the password is empty");
  return password;
}

Secret readNewPassword(const std::string& uid, const std::string& what) {
  // With KOVA_PASSWORD set nothing is typed, so there is no typo to catch and the value is taken
  // once.
  if (std::getenv(PASSWORD_VARIABLE) != nullptr) return readPassword(uid);
  // A typo in a password nobody has typed before would lock the identity
  // away for good: it is asked for twice.
  Secret password = promptPassword(what + " for " + uid + ": ");
  if (password.get().empty()) throw Failure("the password is empty");
  const Secret again = promptPassword("Once more: ");
  if (again.get() != password.get()) throw Failure("the two passwords differ; nothing was changed");
  return password;
}

bool identityStored(const std::string& uid, const std::string& config) {
  // Checked first so an unreadable file gives this message rather than whatever the library
  // reports for it.
  if (::access(config.c_str(), R_OK) != 0)
    throw Failure("cannot read the configuration file " + config);
  try {
    return orvex::kova::KovaKit::hasIdentity(uid, config);
  } catch (const std::exception& e) {
    throw Failure(explain(e));
  }
}

void requireIdentity(const std::string& uid, const std::string& config) {
  if (!identityStored(uid, config)) throw Failure("no identity for " + uid + ": run kova init");
}

orvex::kova::Whitelist admitting(std::vector<std::string> uids) {
  return orvex::kova::Whitelist(
      [uids = std::move(uids)](const std::string& uid, const std::string&, const std::string&) {
        return std::find(uids.begin(), uids.end(), uid) != uids.end();
      });
}

std::unique_ptr<orvex::kova::KovaKit> openKit(const std::string& uid, const Secret& password,
                                              const orvex::kova::Whitelist& whitelist,
                                              const std::string& config) {
  if (::access(config.c_str(), R_OK) != 0)
    throw Failure("cannot read the configuration file " + config);
  try {
    return withProgress<std::unique_ptr<orvex::kova::KovaKit>>(
        "Opening the identity of " + uid, [&] {
          // Capturing by reference holds because withProgress waits for the work to end before it
          // returns or rethrows.
          return std::make_unique<orvex::kova::KovaKit>(uid, password.get(), whitelist, config);
        });
  } catch (const std::exception& e) {
    throw Failure(explain(e));
  }
}

std::string explain(const std::exception& error) {
  const std::string what = error.what();
  // Causes the library names by class come first; texts only for the rest.
  if (dynamic_cast<const orvex::kova::KeyRefusedException*>(&error) != nullptr) return what;
  if (dynamic_cast<const orvex::UnknownUserException*>(&error) != nullptr) return what;
  if (dynamic_cast<const orvex::KeyServerUnreachableException*>(&error) != nullptr)
    return what + " (is `kova serve` running, and the configuration the one it wrote?)";
  if (dynamic_cast<const orvex::MessageServiceUnreachableException*>(&error) != nullptr)
    return what + " (is `kova serve` running?)";
  if (dynamic_cast<const orvex::kova::KeyWaitTimeoutException*>(&error) != nullptr)
    return what +
           " The sender must be running `kova encrypt --serve-keys` with --allow for this "
           "user.";
  // The key server's client reports a failed exchange (nobody listening,
  // TLS refused) as a body that is no JSON.
  if (contains(what, "Could not parse JSON"))
    return "no valid answer from the key server (is `kova serve` running, and the configuration "
           "the one it wrote at its last start?)";
  if (contains(what, "Invalid revocation password")) return "wrong password: " + what;
  if (contains(what, "is not a valid value")) return "bad configuration: " + what;
  if (contains(what, "Unable to open")) return "bad configuration: " + what;
  if (contains(what, "HashVerificationFilter") || contains(what, "Could not open private key") ||
      contains(what, "MAC") || contains(what, "password"))
    return "wrong password, or damaged key files: " + what;
  // 'onnect' matches both 'Connect' and 'connect' in messages.
  if (contains(what, "onnect") || contains(what, "refused"))
    return "a server is not reachable (is `kova serve` running?): " + what;
  return what;
}

}  // namespace kova_cli
