/*
 * Parses a subcommand's options into a name-to-value map, converts port numbers, and keeps the
 * table of subcommands. Each Registration, built during static initialisation in its own file,
 * adds its Command to the function-local registry. commands() then hands out that map read-only.
 * Arguments walks the words once, taking "--name=value" apart or using the next word as the value.
 * It throws UsageError on any stray word and on any unknown, repeated, missing or empty option.
 */
#include "command.h"

#include <charconv>
#include <limits>

namespace kova_cli {
namespace {

constexpr const char* OPTION_MARK = "--";

// Function-local, so registrations from other files' static initialisers
// find it constructed whatever the order of initialisation.
std::map<std::string, Command>& registry() {
  static std::map<std::string, Command> all;
  return all;
}

// rfind at position 0 only tests whether the word begins with "--".
bool isOption(const std::string& word) { return word.rfind(OPTION_MARK, 0) == 0; }

}  // namespace

Arguments::Arguments(const std::vector<std::string>& words, const std::set<std::string>& valued,
                     const std::set<std::string>& flags) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string name = words[i];
    if (!isOption(name)) throw UsageError("unexpected argument '" + name + "'");
    std::optional<std::string> value;
    // Only the first '=' splits the word, so "--x=a=b" gives name --x and value "a=b".
    if (const auto equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    if (flags.count(name) != 0) {
      if (value) throw UsageError(name + " takes no value");
      // A flag is stored with an empty value, so has() finds it while get() returns "".
      value = "";
    } else if (valued.count(name) != 0) {
      if (!value) {
        // A following word that starts with "--" is taken as the next option, never as this one's
        // value.
        if (i + 1 >= words.size() || isOption(words[i + 1]))
          throw UsageError(name + " needs a value");
        value = words[++i];
      }
      if (value->empty()) throw UsageError(name + " needs a value");
    } else {
      throw UsageError("unknown option " + name);
    }
    // emplace fails on a name already present, which catches the same option given in both forms,
    // such as "--a 1 --a=2".
    if (!values_.emplace(name, *value).second) throw UsageError(name + " given twice");
  }
}

std::optional<std::string> Arguments::get(const std::string& name) const {
  const auto found = values_.find(name);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

std::string Arguments::require(const std::string& name) const {
  std::optional<std::string> value = get(name);
  if (!value) throw UsageError("missing " + name);
  return *value;
}

unsigned short parsePort(const std::string& option, const std::string& text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // from_chars takes no sign or leading space, and stop != end rejects trailing text such as
  // "80x". 70000 fails the max test, and a value too large for unsigned fails with an error.
  if (text.empty() || error != std::errc() || stop != end ||
      value > std::numeric_limits<unsigned short>::max()) {
    throw UsageError(option + " must be a port number from 0 to 65535, not '" + text + "'");
  }
  return static_cast<unsigned short>(value);
}

const std::map<std::string, Command>& commands() { return registry(); }

Registration::Registration(Command command) {
  std::string name = command.name;
  // std::map::emplace keeps the first Command of a name; a later registration under the same name
  // is dropped.
  registry().emplace(std::move(name), std::move(command));
}

}  // namespace kova_cli
