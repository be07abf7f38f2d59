#pragma once

#include <mutex>
#include <string>

#include "orvex/exception.h"
#include "orvex/kova_exceptions.h"
#include "orvex/thread_annotations.h"

namespace orvex::kova {

// The message counter of a group key, and the nonce value a protected message
// carries.
//
// As a counter (inside a local SymKey) it hands out 0, 1, ..., NONCE_MAX - 1,
// one value per encrypted message, and then refuses for ever: the key is
// spent. The post-increment holds the nonce's own lock, so concurrent
// encryptions under one cached key never receive the same value.
//
// On the wire a nonce is the Base64 text of the low 4 bytes of its value in
// little-endian order (always 8 characters).
class Nonce {
 public:
  // The public class (orvex/kova_exceptions.h), under the name it has here.
  using NonceExpiredException = ::orvex::kova::NonceExpiredException;

  static constexpr int MESSAGE_NONCE_LENGTH_IN_BYTES = 4;
  // A key encrypts at most this many messages.
  static constexpr unsigned long NONCE_MAX = 15;

  Nonce() = default;
  explicit Nonce(unsigned long value) : value_(value) {}
  // From the wire form; see fromBase64Nonce for what is rejected.
  explicit Nonce(const std::string& text);

  // Copies take the value only; each nonce keeps its own lock.
  Nonce(const Nonce& other);
  Nonce& operator=(const Nonce& other);

  // Hands out the current value and advances the counter. Throws
  // NonceExpiredException once NONCE_MAX values have been handed out; the
  // counter then stays spent.
  Nonce operator++(int);

  operator unsigned long() const;  // NOLINT: the value
  operator std::string() const;    // NOLINT: the wire form

  // Wire form of the low 4 bytes of `value`.
  static std::string toBase64Nonce(unsigned long value);
  // Value of a wire form. IllegalStateException "Numbers longer than 4 bytes
  // not allowed." when the text decodes to more than 4 bytes, and
  // "Nonce must be the Base64 text of 4 bytes." when it decodes to fewer or
  // is not the canonical 8-character text of its bytes (every sender writes
  // exactly that form, so anything else is malformed).
  static unsigned long fromBase64Nonce(const std::string& text);

 private:
  mutable Mutex lock_;
  unsigned long value_ KOVA_GUARDED_BY(lock_) = 0;
};

}  // namespace orvex::kova
