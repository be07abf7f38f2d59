#pragma once

#include <cstddef>
#include <exception>
#include <string>

#include "orvex/values.h"

namespace orvex::util {

// A peer's text as it may appear in a log line: control characters become
// "?" and anything past `limit` bytes is cut ("..."), so that a peer can
// neither forge log lines nor flood them.
std::string printable(const std::string& text, std::size_t limit = 64);

// An error's text for a log line: it may quote a peer, so it is shown like
// printable(), with room for a whole sentence.
std::string printableError(const std::exception& error);

// A peer's field for a log line: a text as printable() shows it, any other
// value as its JSON text, shown the same way. Never throws: a value the
// encoder refuses (bytes that are not UTF-8) is named, not shown.
std::string printableField(const Json::Value& value);

// The sender's UID of delivered metadata ("from") for a log line, or
// "(no valid sender)".
std::string senderForLog(const std::string& from);

}  // namespace orvex::util
