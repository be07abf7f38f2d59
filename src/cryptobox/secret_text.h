#pragma once

#include <openssl/crypto.h>

#include <string>
#include <utility>

namespace orvex::cryptobox {

// Owns bytes that must not outlive their use (session keys, shared secrets,
// opened plaintext): they are wiped when the holder is dropped. Movable, not
// copyable, so no stray copy is left behind.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(SecretText&& other) noexcept { text_.swap(other.text_); }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      wipe();
      text_.swap(other.text_);
    }
    return *this;
  }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe(); }

  const std::string& get() const { return text_; }

 private:
  void wipe() {
    if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
    text_.clear();
  }

  std::string text_;
};

}  // namespace orvex::cryptobox
