#pragma once

// The subcommands of `kova`. Each lives in a file of its own and registers
// itself with a static Registration, so adding one touches no other file:
//
//   namespace { int run(const kova_cli::Arguments& args) { ... } }
//   static const kova_cli::Registration registration{{"name", "one-line summary", HELP, run}};

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace kova_cli {

// Exit statuses of every subcommand.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILURE_STATUS = 1;
inline constexpr int EXIT_USAGE = 2;

// Wrong usage: main prints "kova <command>: <what>" on one line and exits 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure to report: main prints "kova <command>: <what>" on one line and
// exits 1.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The options after the subcommand's name, as "--name value" or
// "--name=value". Every option is known in advance and may appear once; any
// other word is a UsageError naming it. Values come only from here, never
// passwords: those come from the environment or a prompt.
class Arguments {
 public:
  // `valued` names the options that take a value, `flags` those that do not.
  Arguments(const std::vector<std::string>& words, const std::set<std::string>& valued,
            const std::set<std::string>& flags = {});

  bool has(const std::string& name) const { return values_.count(name) != 0; }
  // The option's value, or nothing when it was not given.
  std::optional<std::string> get(const std::string& name) const;
  // The option's value; UsageError "missing <name>" when it was not given.
  std::string require(const std::string& name) const;

 private:
  std::map<std::string, std::string> values_;
};

// A whole decimal number from 0 to 65535; UsageError naming `option` else.
unsigned short parsePort(const std::string& option, const std::string& text);

struct Command {
  std::string name;
  std::string summary;  // one line for `kova --help`
  std::string help;     // the whole text of `kova <name> --help`
  // Runs with the words after the name (never containing --help). Returns
  // the exit status; may throw UsageError or Failure.
  int (*run)(const std::vector<std::string>& words);
};

// Every registered command, by name.
const std::map<std::string, Command>& commands();

struct Registration {
  explicit Registration(Command command);
};

}  // namespace kova_cli
