#pragma once

#include <functional>
#include <string>

#include "kova/response.h"
#include "kova/signed_response.h"

namespace orvex::kova {

// Signs an answer to a key request with a pluggable signing function (in the
// Kit, the user's long-term signing key through the session layer).
class ResponseSigner {
 public:
  // Takes the Base64 text of the data to sign and returns the Base64
  // signature.
  using Function = std::function<std::string(const std::string& data)>;

  // IllegalArgumentException for an empty function.
  explicit ResponseSigner(const Function& function);

  // The function applied to Base64(response.getDataString()); what it throws
  // passes through.
  SignedResponse sign(const Response& response) const;

 private:
  Function function_;
};

}  // namespace orvex::kova
