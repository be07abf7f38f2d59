#pragma once

#include <string>

namespace orvex::cryptobox {

// A peer's text as it may appear in a log line: control characters become
// "?" and anything past 64 bytes is cut ("..."), so that a peer can neither
// forge log lines nor flood them.
std::string printable(const std::string& text);

// The sender's UID of delivered metadata ("from") for a log line, or
// "(no valid sender)".
std::string senderForLog(const std::string& from);

}  // namespace orvex::cryptobox
