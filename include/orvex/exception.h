#pragma once

#include <stdexcept>
#include <string>

#include "orvex/export.h"

namespace orvex {

// Root of every failure the library reports. `what()` is the message the
// exception was made with.
class KOVA_EXPORT Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message);
  ~Exception() override;
};

// Declares a class derived directly from orvex::Exception that adds nothing
// but its name.
#define ORVEX_DECLARE_EXCEPTION(Name)                                  \
  class KOVA_EXPORT Name : public ::orvex::Exception {                 \
   public:                                                             \
    explicit Name(const std::string& message) : Exception(message) {} \
  }

ORVEX_DECLARE_EXCEPTION(IOException);
ORVEX_DECLARE_EXCEPTION(IllegalStateException);
ORVEX_DECLARE_EXCEPTION(IllegalArgumentException);
ORVEX_DECLARE_EXCEPTION(BadConfigurationException);

// A key, entry or element that is not there.
class KOVA_EXPORT NoSuchElementException : public Exception {
 public:
  NoSuchElementException();  // "No such element."
  explicit NoSuchElementException(const std::string& message);
};

}  // namespace orvex
