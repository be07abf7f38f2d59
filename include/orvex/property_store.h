#pragma once

#include <functional>
#include <map>
#include <string>
#include <type_traits>

#include "orvex/exception.h"
#include "orvex/export.h"

namespace orvex {

// One setting, kept as text, with typed conversions. A number is the whole
// text: an optional "-" or "+" and decimal digits for int and long, a
// decimal number for double, nothing before or after it ("2s" and "64abc"
// are not numbers: a unit or a typo must not be read as something else).
// BadPropertyException when the text is not a number or does not fit.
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
// Format: lines end at a line feed; blanks (spaces, tabs) and carriage
// returns around the key and around the value are dropped, so "key = value"
// and files with CRLF line ends read as meant; empty lines, lines starting
// with "#" (after blanks) and lines without "=" are skipped; the key is
// everything before the first "=", the value everything after it; the last
// occurrence of a key wins. A store read from a file remembers the file and
// the line of each key, for error messages.
class KOVA_EXPORT PropertyStore {
 public:
  ORVEX_DECLARE_EXCEPTION(BadFormatException);

  PropertyStore() = default;
  explicit PropertyStore(std::map<std::string, Property> entries);

  // Reads a configuration file. Throws IOException "Unable to open <path>".
  static PropertyStore load(const std::string& path);

  // Applies one line of the file format; `lineNumber` (from 1) is where
  // the line stands in the store's file, 0 when it has none.
  void parse(const std::string& line, int lineNumber = 0);

  // Where a key is set or should be set, for error messages: "in FILE,
  // line N", "in FILE" for a missing key, or "" for a store without a file.
  std::string whereIs(const std::string& key) const;

  // The file the store was read from; empty when it was made otherwise.
  const std::string& path() const { return path_; }

  // A copy of the key's setting; NoSuchElementException
  // "PropertyStore does not contain key '<key>'." when absent.
  Property operator[](const std::string& key) const;

  bool contains(const std::string& key) const { return entries_.count(key) != 0; }
  void set(const std::string& key, Property value) { entries_[key] = std::move(value); }
  const std::map<std::string, Property>& entries() const { return entries_; }

 private:
  std::map<std::string, Property> entries_;
  std::map<std::string, int> lines_;
  std::string path_;
};

// Checks at start-up that the settings a layer needs are present and
// convertible, with one uniform message, as PropertyStore::BadFormatException:
// "<key> is not a valid value. (<reason>) Set in FILE, line N; accepted:
// <what the type accepts>." (the place is left out for a store without a
// file; for a missing key it reads "Add it to FILE").
class KOVA_EXPORT Configuration {
 public:
  explicit Configuration(const PropertyStore& store) : store_(store) {}

  // Converts the key's value to T (bool, int, long, double or std::string) and passes
  // it to `validator`. A BadFormatException from the validator gets the
  // setting's place added; its other exceptions pass through unchanged.
  template <typename T>
  void check(const std::string& key, std::function<void(T)> validator = [](T) {}) const {
    T value{};
    try {
      value = convert<T>(store_[key]);
    } catch (const Exception& e) {
      throw PropertyStore::BadFormatException(key + " is not a valid value. (" + e.what() + ")" +
                                              placeAndRange(key, accepted<T>()));
    }
    try {
      validator(value);
    } catch (const PropertyStore::BadFormatException& e) {
      throw PropertyStore::BadFormatException(e.what() + placeAndRange(key, ""));
    }
  }

 private:
  template <typename T>
  static const char* accepted() {
    if constexpr (std::is_same_v<T, bool>) {
      return "true or false";
    } else if constexpr (std::is_same_v<T, int>) {
      return "a whole number from -2147483648 to 2147483647";
    } else if constexpr (std::is_same_v<T, long>) {
      return "a whole number";
    } else if constexpr (std::is_same_v<T, double>) {
      return "a decimal number such as 2 or 0.5";
    } else {
      return "any text";
    }
  }

  // " Set in FILE, line N; accepted: WHAT." and its shorter forms.
  std::string placeAndRange(const std::string& key, const std::string& what) const;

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
