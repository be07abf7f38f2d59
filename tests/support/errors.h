#pragma once

#include <functional>
#include <string>

#include "orvex/exception.h"

namespace kova_test {

// The message of the E that `call` throws, or "<no exception>". Other
// exceptions pass through, so a wrong class fails the test visibly.
template <typename E = orvex::Exception>
std::string errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const E& e) {
    return e.what();
  }
  return "<no exception>";
}

}  // namespace kova_test
