/*
 * Reads key=value settings files into a PropertyStore and converts each stored text on demand
 * through Property's conversion operators. load() opens the file and hands each line, with its
 * number, to parse(). parse() keeps the last value for a repeated key and records its line, so
 * whereIs() and Configuration::placeAndRange() can point a message at the file and line. A
 * conversion throws BadPropertyException when it cannot read the whole text.
 */
#include "orvex/property_store.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace orvex {
namespace {

// An optional sign and decimal digits, and nothing else.
long parseLong(const std::string& text, const char* message) {
  // digits is the index where the digits must start: 1 after a sign. A bare sign or an empty text
  // leaves nothing to read and is refused; for example "-" gives size 1 == digits.
  const std::size_t digits = !text.empty() && (text.front() == '-' || text.front() == '+') ? 1 : 0;
  if (text.size() == digits || text.find_first_not_of("0123456789", digits) != std::string::npos) {
    throw Property::BadPropertyException(message);
  }
  // errno is cleared first because strtol sets it only on failure. ERANGE marks a value beyond
  // long, such as 99999999999999999999.
  errno = 0;
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (errno == ERANGE) throw Property::BadPropertyException(message);
  return value;
}

constexpr const char* BLANKS = " \t\r";

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(BLANKS);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

}  // namespace

Property::Property(const std::string& text) : text_(text) {}
Property::Property(const char* text) : text_(text) {}
Property::Property(int value) : text_(std::to_string(value)) {}
Property::Property(long value) : text_(std::to_string(value)) {}
Property::Property(double value) {
  char buffer[512];
  // %f writes six decimals, so 0.5 is stored as "0.500000". The widest double in this form (about
  // 317 characters) fits the buffer.
  std::snprintf(buffer, sizeof buffer, "%f", value);
  text_ = buffer;
}
// The text is stored as "1" or "0", which reads back through operator int or long. operator bool
// accepts only "true" and "false".
Property::Property(bool value) : text_(value ? "1" : "0") {}

Property::operator int() const {
  const long value = parseLong(text_, "Property is not a valid int.");
  // The text is parsed as long first, so a value that fits long but not int, such as 3000000000,
  // gets the int message instead of being narrowed.
  if (value < INT_MIN || value > INT_MAX) {
    throw BadPropertyException("Property is not a valid int.");
  }
  return static_cast<int>(value);
}

Property::operator long() const { return parseLong(text_, "Property is not a valid long."); }

Property::operator double() const {
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text_.c_str(), &end);
  // strtod skips leading blanks and reads "inf", "nan" and hex: none is a
  // setting's number.
  const bool plain = !text_.empty() &&
                     text_.find_first_not_of("0123456789+-.eE") == std::string::npos;
  // Three things must hold: only number characters, the whole text consumed, and no overflow. For
  // example "1e999" passes the character check but sets ERANGE.
  if (!plain || end != text_.c_str() + text_.size() || errno == ERANGE) {
    throw BadPropertyException("Property is not a valid double.");
  }
  return value;
}

Property::operator bool() const {
  if (text_ == "true") return true;
  if (text_ == "false") return false;
  throw BadPropertyException("Property is not a valid bool.");
}

Property::operator const std::string&() const { return text_; }

PropertyStore::PropertyStore(std::map<std::string, Property> entries)
    : entries_(std::move(entries)) {}

PropertyStore PropertyStore::load(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) throw IOException("Unable to open " + path);
  PropertyStore store;
  store.path_ = path;
  std::string line;
  // Numbering starts at 1, so each key's recorded line matches what an editor shows.
  for (int number = 1; std::getline(file, line); ++number) store.parse(line, number);
  return store;
}

void PropertyStore::parse(const std::string& line, int lineNumber) {
  const std::string text = trimmed(line);
  // After trimming, blank lines and lines starting with '#' are comments. A line without '=' is
  // skipped without notice.
  if (text.empty() || text.front() == '#') return;
  const auto equals = text.find('=');
  if (equals == std::string::npos) return;
  const std::string key = trimmed(text.substr(0, equals));
  // A repeated key overwrites the earlier entry. Only the first '=' splits the line, so a value
  // may itself contain '='.
  entries_[key] = Property(trimmed(text.substr(equals + 1)));
  // A lineNumber of zero or less marks an entry not read from a file. Any stale line for that key
  // is dropped, and whereIs() then names only the file.
  if (lineNumber > 0) {
    lines_[key] = lineNumber;
  } else {
    lines_.erase(key);
  }
}

std::string PropertyStore::whereIs(const std::string& key) const {
  if (path_.empty()) return {};
  const auto line = lines_.find(key);
  if (line != lines_.end()) return "in " + path_ + ", line " + std::to_string(line->second);
  return "in " + path_;
}

std::string Configuration::placeAndRange(const std::string& key, const std::string& what) const {
  std::string text;
  const std::string where = store_.whereIs(key);
  if (!where.empty()) text += store_.contains(key) ? " Set " + where : " Missing " + where;
  if (!what.empty()) text += (text.empty() ? " Accepted: " : "; accepted: ") + what;
  if (!text.empty()) text += ".";
  return text;
}

// Returns a copy of the Property. A missing key throws instead of adding an empty entry the way
// std::map::operator[] would.
Property PropertyStore::operator[](const std::string& key) const {
  const auto it = entries_.find(key);
  if (it == entries_.end()) {
    throw NoSuchElementException("PropertyStore does not contain key '" + key + "'.");
  }
  return it->second;
}

}  // namespace orvex
