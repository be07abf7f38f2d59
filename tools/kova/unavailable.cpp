// The subcommands that need KovaKit. Each one moves to a file of its own
// (and out of this list) when it is built.

#include <iostream>
#include <string>
#include <vector>

#include "command.h"

namespace kova_cli {
namespace {

// Ignores its arguments and always throws Failure. Every Registration in this file uses it as its
// handler, so each of these subcommands fails with the same message whatever options are passed.
int notAvailable(const std::vector<std::string>&) {
  throw Failure("not available yet in this build");
}

// The brace list gives the subcommand name, a one-line summary, the usage text and the function to
// run. The text describes init, but its handler is notAvailable, so running it throws before any
// option is looked at.
const Registration init{{"init", "make or load a user's identity and register it at the key server",
                         R"(usage: kova init --config FILE --uid UID

Makes the identity of UID (keys, certificate from the key server) and stores
it sealed with the user's password, or loads and checks the stored one. The
password comes from the environment variable KOVA_PASSWORD or is asked for
without echo; it is never taken from the command line.

Example:
  kova init --config ~/kova-servers/client.config --uid UID
)",
                         notAvailable}};

// The handler throws before anything is read, so standard input is never consumed and nothing is
// written to standard output.
const Registration encrypt{{"encrypt", "protect a message from standard input for a namespace",
                            R"(usage: kova encrypt --config FILE --uid UID --ns NAMESPACE

Reads a message on standard input and writes its protected text (signed JSON
that every holder of the namespace's group key can open) on standard output.
The password comes from KOVA_PASSWORD or a prompt without echo.

Example:
  echo 'hello team' | kova encrypt --config client.config --uid UID --ns team > msg.json
)",
                            notAvailable}};

// As with encrypt, the usage text is all this entry provides; running it throws the same Failure.
const Registration decrypt{{"decrypt", "open a protected message from standard input",
                            R"(usage: kova decrypt --config FILE --uid UID

Reads a protected text on standard input, checks its sender's signature and
that it is no replay, and writes the message on standard output. A group key
this user lacks is asked for from the sender. The password comes from
KOVA_PASSWORD or a prompt without echo.

Example:
  kova decrypt --config client.config --uid UID < msg.json
)",
                            notAvailable}};

// demo takes no options, but the empty argument vector still reaches notAvailable, which throws.
const Registration demo{{"demo", "run the whole system end to end in a temporary directory",
                         R"(usage: kova demo

Starts both servers in a temporary directory, makes two users, lets Alice
encrypt for the namespace "team" and Bob decrypt it (his Kit fetches the key
from Alice), shows that a replay is refused and that a rekey gives a new key
ID. Prints each step with its time; exits 0 only if every step worked, and
removes everything it made, also on Ctrl-C.

Example:
  kova demo
)",
                         notAvailable}};

}  // namespace
}  // namespace kova_cli
