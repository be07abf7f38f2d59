#pragma once

#include <functional>
#include <string>

#include "kova/signed_response.h"

namespace orvex::kova {

// Checks the giver's signature of an answer to a key request with a
// pluggable verifying function (in the Kit, the giver's certificate through
// the session layer).
class ResponseVerifier {
 public:
  // Takes the Base64 text of the signed data, the Base64 signature and the
  // UID of the claimed signer.
  using Function = std::function<bool(const std::string& data, const std::string& signature,
                                      const std::string& uid)>;

  // IllegalArgumentException for an empty function.
  explicit ResponseVerifier(const Function& function);

  // The function applied to (Base64(response.getDataString()),
  // response.base64Signature(), response.sender()); what it throws passes
  // through.
  bool verify(const SignedResponse& response) const;

 private:
  Function function_;
};

}  // namespace orvex::kova
