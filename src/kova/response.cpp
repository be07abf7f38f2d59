/*
 * Holds a key-request answer's three fields and joins them, after the action and version
 * constants, into the string a signature covers.
 */
#include "kova/response.h"

#include <utility>

#include "kova/constants.h"

namespace orvex::kova {

Response::Response(std::string keyID, std::string sender, std::string base64Key)
    : keyID_(std::move(keyID)), sender_(std::move(sender)), base64Key_(std::move(base64Key)) {}

std::string Response::getDataString() const {
  return Constants::ACCESS_RESP + Constants::VERSION_VAL + keyID_ + sender_ + base64Key_;
}

}  // namespace orvex::kova
