/*
 * Wraps two optional callbacks. When allowedForKey_ is missing, every key is denied; when newKey_
 * is missing, newKey does nothing.
 */
#include "orvex/whitelist.h"

#include <utility>

namespace orvex::kova {

Whitelist::Whitelist(AllowedForKey allowedForKey, NewKey newKey)
    : allowedForKey_(std::move(allowedForKey)), newKey_(std::move(newKey)) {}

bool Whitelist::allowedForKey(const std::string& uid, const std::string& ns,
                              const std::string& keyID) const {
  return allowedForKey_ && allowedForKey_(uid, ns, keyID);
}

void Whitelist::newKey(const std::string& text) const {
  if (newKey_) newKey_(text);
}

}  // namespace orvex::kova
