#include "orvex/property_store.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace orvex {
namespace {

// strtol/strtod semantics: leading blanks, optional sign, the longest number;
// trailing text ignored. Fails when nothing is read or the value overflows.
long parseLong(const std::string& text, const char* message) {
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || errno == ERANGE) throw Property::BadPropertyException(message);
  return value;
}

}  // namespace

Property::Property(const std::string& text) : text_(text) {}
Property::Property(const char* text) : text_(text) {}
Property::Property(int value) : text_(std::to_string(value)) {}
Property::Property(long value) : text_(std::to_string(value)) {}
Property::Property(double value) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%f", value);
  text_ = buffer;
}
Property::Property(bool value) : text_(value ? "1" : "0") {}

Property::operator int() const {
  const long value = parseLong(text_, "Property is not a valid int.");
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
  if (end == text_.c_str() || errno == ERANGE) {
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
  std::string line;
  while (std::getline(file, line)) store.parse(line);
  return store;
}

void PropertyStore::parse(const std::string& line) {
  if (line.empty() || line.front() == '#') return;
  const auto equals = line.find('=');
  if (equals == std::string::npos) return;
  entries_[line.substr(0, equals)] = Property(line.substr(equals + 1));
}

Property PropertyStore::operator[](const std::string& key) const {
  const auto it = entries_.find(key);
  if (it == entries_.end()) {
    throw NoSuchElementException("PropertyStore does not contain key '" + key + "'.");
  }
  return it->second;
}

}  // namespace orvex
