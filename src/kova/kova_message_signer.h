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

  // The function applied to Base64(message.getDataString()); what it throws
  // passes through.
  SignedKovaMessage sign(const EncryptedKovaMessage& message) const;

 private:
  Function function_;
};

}  // namespace orvex::kova
