/*
 * Implements the nonce counter and its wire form. A value goes out as the Base64 text of its low 4
 * bytes, low byte first, and comes back only from exactly that text. Every read or change of the
 * value holds the nonce's own lock.
 */
#include "kova/nonce.h"

#include "orvex/text.h"

namespace orvex::kova {
namespace {

const std::string EXPIRED_MESSAGE = "Nonces longer than " +
                                    std::to_string(Nonce::MESSAGE_NONCE_LENGTH_IN_BYTES) +
                                    " bytes not allowed. Key has now expired";
const std::string TOO_LONG_MESSAGE = "Numbers longer than " +
                                     std::to_string(Nonce::MESSAGE_NONCE_LENGTH_IN_BYTES) +
                                     " bytes not allowed.";
const std::string MALFORMED_MESSAGE = "Nonce must be the Base64 text of " +
                                      std::to_string(Nonce::MESSAGE_NONCE_LENGTH_IN_BYTES) +
                                      " bytes.";

}  // namespace

Nonce::Nonce(const std::string& text) : value_(fromBase64Nonce(text)) {}

// The source is read through its conversion, which takes and releases the source's lock, so this
// object holds no lock while it copies.
Nonce::Nonce(const Nonce& other) : value_(static_cast<unsigned long>(other)) {}

Nonce& Nonce::operator=(const Nonce& other) {
  if (this != &other) {
    // The value is read before this lock is taken, so the two locks are never held together and
    // two threads assigning two nonces to each other cannot deadlock.
    const unsigned long value = static_cast<unsigned long>(other);
    MutexLock guard(lock_);
    value_ = value;
  }
  return *this;
}

Nonce Nonce::operator++(int) {
  MutexLock guard(lock_);
  // With NONCE_MAX 15, the calls hand out 0 to 14. The 16th call finds value_ at 15 and throws
  // without changing it, so every later call throws too.
  if (value_ >= NONCE_MAX) throw NonceExpiredException(EXPIRED_MESSAGE);
  return Nonce(value_++);
}

Nonce::operator unsigned long() const {
  MutexLock guard(lock_);
  return value_;
}

Nonce::operator std::string() const { return toBase64Nonce(static_cast<unsigned long>(*this)); }

std::string Nonce::toBase64Nonce(unsigned long value) {
  std::string bytes(MESSAGE_NONCE_LENGTH_IN_BYTES, '\0');
  for (int i = 0; i < MESSAGE_NONCE_LENGTH_IN_BYTES; ++i) {
    // Byte i holds bits 8i to 8i+7, so value 1 becomes the bytes 01 00 00 00; bits above the
    // fourth byte are dropped.
    bytes[static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
  }
  return orvex::util::base64::encode(bytes);
}

unsigned long Nonce::fromBase64Nonce(const std::string& text) {
  const std::string bytes = orvex::util::base64::decode(text);
  if (bytes.size() > MESSAGE_NONCE_LENGTH_IN_BYTES) throw IllegalStateException(TOO_LONG_MESSAGE);
  if (bytes.size() != MESSAGE_NONCE_LENGTH_IN_BYTES) throw IllegalStateException(MALFORMED_MESSAGE);
  unsigned long value = 0;
  // The bytes are walked from last to first, so the first byte ends in the lowest bits, which
  // undoes toBase64Nonce.
  for (int i = MESSAGE_NONCE_LENGTH_IN_BYTES - 1; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  }
  // The decoder is lenient (it skips white space and stops at the first
  // non-alphabet character); only the exact text a sender writes is a nonce.
  if (toBase64Nonce(value) != text) throw IllegalStateException(MALFORMED_MESSAGE);
  return value;
}

}  // namespace orvex::kova
