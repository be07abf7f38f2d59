#pragma once

#include <string>

#include "orvex/exception.h"
#include "orvex/export.h"

namespace orvex::cryptobox {

// A session key agreed by a handshake with one peer: the 32-byte secret, the
// handshake's key ID, the uses left and the UID of the local identity that
// holds it. Uses count the messages of the session in both directions: each
// message the owner encrypts takes one, and so does each message from the
// peer that the owner decrypts; a message the owner sent to itself was
// counted when it was encrypted. A plain value without a lock: the session
// layer keeps one instance per key and uses it under its own lock. The secret
// is wiped when the object is dropped or assigned over.
class KOVA_EXPORT EphemeralSymKey {
 public:
  class KOVA_EXPORT NoUsesLeftException : public ::orvex::Exception {
   public:
    static constexpr const char* MESSAGE = "Ephemeral symkey has no uses left.";
    NoUsesLeftException() : ::orvex::Exception(MESSAGE) {}
    explicit NoUsesLeftException(const std::string& message) : ::orvex::Exception(message) {}
  };

  // The most uses a handshake may propose or accept. A peer's KEY_VALIDITY
  // above it is refused, so that counting uses never overflows.
  static constexpr int MAX_VALIDITY = 1000000;

  // Throws IllegalArgumentException "Ephemeral symkey uses must be between 0
  // and 1000000." when `uses` is outside [0, MAX_VALIDITY].
  EphemeralSymKey(const std::string& key, int uses, const std::string& keyID,
                  const std::string& owner);
  EphemeralSymKey(const EphemeralSymKey&) = default;
  EphemeralSymKey(EphemeralSymKey&&) noexcept = default;
  EphemeralSymKey& operator=(const EphemeralSymKey& other);
  EphemeralSymKey& operator=(EphemeralSymKey&& other) noexcept;
  ~EphemeralSymKey();

  // The key, taking one use. Throws NoUsesLeftException (count unchanged)
  // when none is left.
  std::string useKeyForEncryption();

  // The key for a message from `sender`: takes one use unless the sender is
  // the owner. Throws NoUsesLeftException (count unchanged) when the sender
  // has no use left (see usesLeftForDecryption).
  std::string useKeyForDecryption(const std::string& sender);

  int usesLeftForEncryption() const { return uses_; }
  // One more than the uses left for the owner's own messages, which were
  // paid for when they were encrypted. Never overflows: uses never exceed
  // MAX_VALIDITY.
  int usesLeftForDecryption(const std::string& sender) const {
    return sender == owner_ ? uses_ + 1 : uses_;
  }

  const std::string& getKeyID() const { return keyID_; }

 private:
  int uses_;
  std::string key_;
  std::string keyID_;
  std::string owner_;
};

}  // namespace orvex::cryptobox
