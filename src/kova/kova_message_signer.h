#pragma once

#include <functional>
#include <string>

#include "kova/encrypted_kova_message.h"
#include "kova/signed_kova_message.h"

namespace orvex::kova {

// Signs an encrypted message with a pluggable signing function (in the Kit,
// the user's long-term signing key).
class KovaMessageSigner {
 public:
  // Takes the Base64 text of the data to sign and returns the Base64
  // signature. IllegalArgumentException for an empty function.
  using Function = std::function<std::string(const std::string& data)>;

  explicit KovaMessageSigner(const Function& function);
  // A signer whose function takes the bytes to sign themselves and returns
  // the signature's bytes, so that nothing is Base64-encoded and decoded
  // again on the way. IllegalArgumentException for an empty function.
  static KovaMessageSigner overBytes(const Function& function);

  // The function applied to Base64(message.getDataString()) (overBytes: the
  // Base64 of the function applied to message.getDataString()); what it
  // throws passes through.
  SignedKovaMessage sign(const EncryptedKovaMessage& message) const;

 private:
  KovaMessageSigner(const Function& function, bool overBytes);

  Function function_;
  bool overBytes_ = false;
};

}  // namespace orvex::kova
