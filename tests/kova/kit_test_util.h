#pragma once

#include <functional>
#include <string>
#include <typeinfo>

#include "orvex/exception.h"

namespace orvex::kova::testing {

// The message of the orvex::Exception that `call` throws, "<no exception>"
// when it returns, or "<foreign: TYPE>" when something else escapes.
inline std::string errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Exception& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("<foreign: ") + typeid(e).name() + ": " + e.what() + ">";
  }
  return "<no exception>";
}

inline constexpr const char* INTEGRITY_ERROR =
    "HashVerificationFilter: message hash or MAC not valid";

// A well-formed UID: "~" and 40 characters.
inline std::string uid(char fill) { return "~" + std::string(40, fill); }

}  // namespace orvex::kova::testing
