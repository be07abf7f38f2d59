// Two users of one message service and key server exchange a group message
// through libkova.so's public headers only.
//
//   kova serve --data ~/kova-servers        (in another terminal)
//   kova_example ~/kova-servers/client.config
//
// Alice encrypts for the namespace "team"; Bob opens the text, his Kit
// fetching the team's key from Alice, whose whitelist admits him.
#include <orvex/kovakit.h>
#include <orvex/log.h>
#include <orvex/text.h>

#include <iostream>
#include <string>

namespace {

std::string newUid() { return "~" + orvex::util::random::generateString(40, "0123456789abcdef"); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: kova_example CLIENT_CONFIG   (the file `kova serve` writes)\n";
    return 2;
  }
  // The library's warnings and errors go to standard error, marked as
  // the library's; standard output stays for the program's own output.
  orvex::Log::setLogConditions(orvex::LOG_LEVEL_WARN, orvex::LOG_CONTEXT_ALL);
  orvex::Log::setSink([](int level, int, const std::string& message) {
    std::cerr << (level >= orvex::LOG_LEVEL_ERROR ? "kova error: " : "kova: ") << message << "\n";
  });
  try {
    const std::string alice = newUid();
    const std::string bob = newUid();
    using orvex::kova::KovaKit;
    using orvex::kova::Whitelist;
    // Each Kit makes its user's identity on first use and registers it.
    KovaKit aliceKit(alice, "alice's password",
                     Whitelist([&](const std::string& uid, const std::string&, const std::string&) {
                       return uid == bob;
                     }),
                     argv[1]);
    KovaKit bobKit(bob, "bob's password", Whitelist(nullptr), argv[1]);

    const std::string text =
        aliceKit.encryptMessage(orvex::kova::Message("Hello team, this is Alice.", "", ""), "team");
    const orvex::kova::Message read = bobKit.decryptMessage(text);
    std::cout << "Bob read: " << read.secretData() << "\n";
    return read.secretData() == "Hello team, this is Alice." ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "kova_example: " << e.what() << "\n";
    return 1;
  }
}
