#pragma once

#include <functional>
#include <map>
#include <string>

#include "orvex/exception.h"
#include "orvex/export.h"

namespace orvex {

// One setting, kept as text, with typed conversions. Numeric conversions read
// like the standard library's string-to-number functions (leading blanks
// skipped, trailing text ignored) and throw BadPropertyException when no
// number can be read or it does not fit the type.
class KOVA_EXPORT Property {
 public:
  ORVEX_DECLARE_EXCEPTION(BadPropertyException);

  Property() = default;
  Property(const std::string& text);  // NOLINT
  Property(const char* text);         // NOLINT
  Property(int value);                // NOLINT
  Property(long value);               // NOLINT
  Property(double value);             // NOLINT: fixed, six decimals ("1.500000")
  Property(bool value);               // NOLINT: "1" or "0"

  explicit operator int() const;
  explicit operator long() const;
  explicit operator double() const;
  explicit operator bool() const;  // exactly "true" or "false"
  operator const std::string&() const;  // NOLINT
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The settings of a configuration file: key=value lines.
//
// Format: lines end at a line feed and nothing is trimmed; empty lines, lines
// starting with "#" and lines without "=" are skipped; the key is everything
// before the first "=", the value everything after it; the last occurrence of
// a key wins.
class KOVA_EXPORT PropertyStore {
 public:
  ORVEX_DECLARE_EXCEPTION(BadFormatException);

  PropertyStore() = default;
  explicit PropertyStore(std::map<std::string, Property> entries);

  // Reads a configuration file. Throws IOException "Unable to open <path>".
  static PropertyStore load(const std::string& path);

  // Applies one line of the file format.
  void parse(const std::string& line);

  // A copy of the key's setting; NoSuchElementException
  // "PropertyStore does not contain key '<key>'." when absent.
  Property operator[](const std::string& key) const;

  bool contains(const std::string& key) const { return entries_.count(key) != 0; }
  void set(const std::string& key, Property value) { entries_[key] = std::move(value); }
  const std::map<std::string, Property>& entries() const { return entries_; }

 private:
  std::map<std::string, Property> entries_;
};

// Checks at start-up that the settings a layer needs are present and
// convertible, with one uniform message:
// "<key> is not a valid value. (<reason>)" as PropertyStore::BadFormatException.
class KOVA_EXPORT Configuration {
 public:
  explicit Configuration(const PropertyStore& store) : store_(store) {}

  // Converts the key's value to T (bool, int, long or std::string) and passes
  // it to `validator`, whose exceptions pass through unchanged.
  template <typename T>
  void check(const std::string& key, std::function<void(T)> validator = [](T) {}) const {
    T value{};
    try {
      value = convert<T>(store_[key]);
    } catch (const Exception& e) {
      throw PropertyStore::BadFormatException(key + " is not a valid value. (" + e.what() + ")");
    }
    validator(value);
  }

 private:
  template <typename T>
  static T convert(const Property& property) {
    if constexpr (std::is_same_v<T, std::string>) {
      return static_cast<const std::string&>(property);
    } else {
      return static_cast<T>(property);
    }
  }

  const PropertyStore& store_;
};

}  // namespace orvex
