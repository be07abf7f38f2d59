#pragma once

// What `kova init`, `kova encrypt`, `kova decrypt` and `kova demo` share:
// the user's password, a KovaKit opened with one clear line for each
// failure, and long calls shown as progress on a terminal.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "orvex/kovakit.h"
#include "private_file.h"
#include "progress.h"

namespace kova_cli {

// The environment variable a password may come from.
inline constexpr const char* PASSWORD_VARIABLE = "KOVA_PASSWORD";

// The library writes its log to standard output, where `kova encrypt` and
// `kova decrypt` write their results, and clears the terminal on its first
// line: the command keeps it silent (set before anything can log).
void silenceLibraryLog();

// A UID is "~" and 40 characters; UsageError naming the option else.
std::string checkUid(const std::string& option, const std::string& uid);

// The password of `uid`: KOVA_PASSWORD when set, otherwise asked for on the
// terminal without echo. Failure when neither is possible or it is empty.
Secret readPassword(const std::string& uid);

// A password that is about to seal something new (`what`, e.g. "New
// password"): from KOVA_PASSWORD when set, otherwise asked for twice on the
// terminal; Failure when the two differ.
Secret readNewPassword(const std::string& uid, const std::string& what);

// Whether an identity of `uid` is stored where the configuration `config`
// keeps identities; Failure, in words, when the configuration is unusable.
bool identityStored(const std::string& uid, const std::string& config);

// Failure "no identity for UID: run kova init" unless an identity of `uid`
// is stored where the configuration `config` keeps identities: only
// `kova init` registers UIDs.
void requireIdentity(const std::string& uid, const std::string& config);

// A whitelist that admits exactly the listed UIDs.
orvex::kova::Whitelist admitting(std::vector<std::string> uids);

// Runs `work` on a thread of its own and turns a progress bar with
// `message` on a terminal meanwhile; returns its result or rethrows its
// exception. `poll` is called between ticks (it may throw to give up, after
// which the caller must make `work` end: the call waits for it).
template <typename Result>
Result withProgress(const std::string& message, std::function<Result()> work,
                    const std::function<void()>& poll = nullptr) {
  Progress progress(message);
  std::future<Result> result = std::async(std::launch::async, std::move(work));
  while (result.wait_for(Progress::TICK) != std::future_status::ready) {
    progress.tick();
    if (poll) poll();
  }
  return result.get();
}

// Opens the Kit of `uid` with the configuration file `config`, showing
// progress (the identity may be made and registered first). Every failure
// becomes one Failure line saying what went wrong.
std::unique_ptr<orvex::kova::KovaKit> openKit(const std::string& uid, const Secret& password,
                                              const orvex::kova::Whitelist& whitelist,
                                              const std::string& config);

// One line for an error from the library, with the likely cause in words.
std::string explain(const std::exception& error);

}  // namespace kova_cli
