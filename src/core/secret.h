#pragma once

#include <json/value.h>
#include <openssl/crypto.h>

#include <string>
#include <utility>

namespace orvex::util {

// Helpers for strings that hold secrets (keys, passwords, API keys, records
// with key bytes). A std::string hands its buffer around on moves and frees
// it on reallocation without clearing it; these make sure the bytes are
// overwritten first.

// Overwrites the bytes of `secret` with zeros, including those kept past its
// end in its capacity (the length stays). Inline, so that the command-line
// tool, which links only the library's public API, wipes the same way.
inline void wipe(std::string& secret) noexcept {
  // The whole capacity: a string keeps bytes past its end after it shrank,
  // and a short text that was moved away stays in the inline buffer.
  // Growing within the capacity never reallocates.
  const std::size_t size = secret.size();
  secret.resize(secret.capacity());
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.resize(size);
}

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

// Owns a text that must not outlive its use (a password, a session key, a
// shared secret, opened plaintext): wiped when dropped or replaced. Movable,
// not copyable, so no stray copy is left behind; a moved-from holder is
// empty and wiped.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) noexcept : text_(std::move(text)) {}
  SecretText(SecretText&& other) noexcept { take(other); }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      clear();
      take(other);
    }
    return *this;
  }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { clear(); }

  const std::string& get() const noexcept { return text_; }

 private:
  void take(SecretText& other) noexcept {
    text_.swap(other.text_);
    other.clear();
  }
  void clear() noexcept {
    wipe(text_);
    text_.clear();
  }

  std::string text_;
};

}  // namespace orvex::util
