// kova: end-to-end encrypted group messaging from the command line.
//
//   kova COMMAND [OPTIONS]      see `kova --help` and `kova COMMAND --help`
//
// Exit status: 0 success, 1 failure, 2 wrong usage. Every failure and every
// usage error is one line on standard error.

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "command.h"
#include "kit_session.h"

namespace {

using kova_cli::commands;

constexpr const char* PROGRAM = "kova";
constexpr const char* HELP_LONG = "--help";
constexpr const char* HELP_SHORT = "-h";
constexpr const char* VERSION_OPTION = "--version";

bool isHelp(const std::string& word) { return word == HELP_LONG || word == HELP_SHORT; }

void printHelp() {
  std::cout << "kova - end-to-end encrypted group messaging from the command line\n"
               "\n"
               "usage: kova COMMAND [OPTIONS]\n"
               "       kova COMMAND --help     what COMMAND does, its options and an example\n"
               "\n"
               "Commands:\n";
  for (const auto& [name, command] : commands()) {
    std::cout << "  " << name << std::string(name.size() < 10 ? 10 - name.size() : 1, ' ')
              << command.summary << "\n";
  }
  std::cout
      << "\n"
         "Example (the whole system at once, in a temporary directory):\n"
         "  kova demo\n"
         "\n"
         "Example (a local message service and key server, then users):\n"
         "  kova serve --data ~/kova-servers\n"
         "  kova init --config ~/kova-servers/client.config --uid UID\n"
         "  echo hi | kova encrypt --config ~/kova-servers/client.config --uid UID --ns team\n"
         "\n"
         "Passwords come from KOVA_PASSWORD or a prompt without echo.\n"
         "\n"
         "Exit status: 0 success, 1 failure, 2 wrong usage.\n";
}

// Messages from lower layers may span lines; the user gets one.
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

int usageError(const std::string& where, const std::string& what) {
  std::cerr << where << ": " << oneLine(what) << " (see '" << where << " --help')" << std::endl;
  return kova_cli::EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away must cost a write error, not the servers this
  // process looks after.
  std::signal(SIGPIPE, SIG_IGN);
  kova_cli::silenceLibraryLog();
  const std::vector<std::string> words(argv + 1, argv + argc);
  if (words.empty()) return usageError(PROGRAM, "missing command");
  const std::string& name = words.front();
  if (isHelp(name)) {
    printHelp();
    return kova_cli::EXIT_OK;
  }
  if (name == VERSION_OPTION) {
    std::cout << PROGRAM << " " << KOVA_CLI_VERSION << "\n";
    return kova_cli::EXIT_OK;
  }
  const auto found = commands().find(name);
  if (found == commands().end()) {
    if (name.rfind('-', 0) == 0) return usageError(PROGRAM, "unknown option " + name);
    return usageError(PROGRAM, "unknown command '" + name + "'");
  }
  const kova_cli::Command& command = found->second;
  const std::string where = std::string(PROGRAM) + " " + command.name;
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  for (const std::string& word : rest) {
    if (isHelp(word)) {
      std::cout << command.help;
      return kova_cli::EXIT_OK;
    }
  }
  try {
    return command.run(rest);
  } catch (const kova_cli::UsageError& e) {
    return usageError(where, e.what());
  } catch (const std::exception& e) {
    std::cerr << where << ": " << oneLine(e.what()) << std::endl;
    return kova_cli::EXIT_FAILURE_STATUS;
  }
}
