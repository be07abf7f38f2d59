#include "orvex/exception.h"

namespace orvex {

// Out of line so that the type information of the root class has one home.
Exception::Exception(const std::string& message) : std::runtime_error(message) {}
Exception::~Exception() = default;

NoSuchElementException::NoSuchElementException() : Exception("No such element.") {}
NoSuchElementException::NoSuchElementException(const std::string& message)
    : Exception(message) {}

}  // namespace orvex
