#pragma once

#include <stdexcept>

namespace orvex::relay {

// A failed call to the relay's store (SQLite or Redis), carrying the store's
// own message.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace orvex::relay
