/*
 * Turns a peer's text, an error, a JSON field or a sender ID into bounded log text. Each helper
 * ends in printable(), which cuts the text to a byte limit and masks control bytes.
 */
#include "core/log_text.h"

#include "core/uid.h"
#include "orvex/exception.h"
#include "orvex/text.h"

namespace orvex::util {
namespace {

constexpr std::size_t MAX_ERROR_SHOWN = 512;

}  // namespace

std::string printable(const std::string& text, std::size_t limit) {
  std::string shown = text.substr(0, limit);
  for (char& c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    // Only C0 control bytes and DEL are masked. Bytes from 0x80 up are kept as they are.
    if (byte < 0x20 || byte == 0x7f) c = '?';
  }
  if (text.size() > limit) shown += "...";
  return shown;
}

std::string printableError(const std::exception& error) {
  return printable(error.what(), MAX_ERROR_SHOWN);
}

std::string printableField(const Json::Value& value) {
  if (value.isString()) return printable(value.asString());
  try {
    // A non-string value goes through the JSON encoder, which throws on text that is not UTF-8, so
    // that case is named instead of shown.
    return printable(json::encode(Values(value)));
  } catch (const Exception&) {
    return "(a value that is not valid UTF-8)";
  }
}

std::string senderForLog(const std::string& from) {
  return uid::isWellFormed(from) ? printable(from) : "(no valid sender)";
}

}  // namespace orvex::util
