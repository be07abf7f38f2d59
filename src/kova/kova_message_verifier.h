#pragma once

#include <functional>
#include <string>

#include "kova/signed_kova_message.h"

namespace orvex::kova {

// Checks the sender's signature of a received message with a pluggable
// verifying function (in the Kit, the sender's certificate).
class KovaMessageVerifier {
 public:
  // Takes the Base64 text of the signed data, the Base64 signature and the
  // UID of the claimed signer. IllegalArgumentException for an empty function.
  using Function = std::function<bool(const std::string& data, const std::string& signature,
                                      const std::string& uid)>;

  explicit KovaMessageVerifier(const Function& function);
  // A verifier whose function takes the signed bytes themselves and the
  // signature's bytes, so that nothing is Base64-encoded and decoded again
  // on the way. IllegalArgumentException for an empty function.
  static KovaMessageVerifier overBytes(const Function& function);

  // The function applied to (Base64(message.getDataString()),
  // message.base64Signature(), message.uid()) (overBytes: to
  // (message.getDataString(), the bytes of message.base64Signature(),
  // message.uid())); what it throws passes through.
  bool verify(const SignedKovaMessage& message) const;

 private:
  KovaMessageVerifier(const Function& function, bool overBytes);

  Function function_;
  bool overBytes_ = false;
};

}  // namespace orvex::kova
