#pragma once

#include <string>

#include "orvex/values.h"

namespace orvex::cryptobox {

// A peer's text as it may appear in a log line: control characters become
// "?" and anything past 64 bytes is cut ("..."), so that a peer can neither
// forge log lines nor flood them.
std::string printable(const std::string& text);

// A peer's field for a log line: a text as printable() shows it, any other
// value as its JSON text, shown the same way. Never throws: a value the
// encoder refuses (bytes that are not UTF-8) is named, not shown.
std::string printableField(const Json::Value& value);

// The sender's UID of delivered metadata ("from") for a log line, or
// "(no valid sender)".
std::string senderForLog(const std::string& from);

}  // namespace orvex::cryptobox
