#pragma once

#include <json/value.h>

#include <string>

namespace orvex::util {

// Helpers for strings that hold secrets (keys, passwords, API keys, records
// with key bytes). A std::string hands its buffer around on moves and frees
// it on reallocation without clearing it; these make sure the bytes are
// overwritten first.

// Overwrites the bytes of `secret` with zeros, including those kept past its
// end in its capacity (the length stays).
void wipe(std::string& secret) noexcept;

// Overwrites every string value inside `value`, members and elements at any
// depth. Member names are left as they are.
void wipe(Json::Value& value) noexcept;

// Wipes what `target` holds, then gives it `source`'s text. Assigning a
// string to itself leaves it unchanged.
void assignSecret(std::string& target, const std::string& source);
// Wipes what `target` holds, then takes `source`'s buffer; `source` is left
// empty.
void assignSecret(std::string& target, std::string&& source) noexcept;

// Wipes a string or JSON record when the scope ends, normally or by an
// exception. The guarded object must outlive the guard.
template <class Secret>
class WipeOnExit {
 public:
  explicit WipeOnExit(Secret& secret) noexcept : secret_(secret) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { wipe(secret_); }

 private:
  Secret& secret_;
};

}  // namespace orvex::util
