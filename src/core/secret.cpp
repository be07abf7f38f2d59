#include "core/secret.h"

#include <openssl/crypto.h>

#include <utility>

namespace orvex::util {

void wipe(Json::Value& value) noexcept {
  if (value.isString()) {
    // JsonCpp keeps the text in a buffer of its own (this code base never
    // builds values from static strings), so it is overwritten in place.
    const char* begin = nullptr;
    const char* end = nullptr;
    if (value.getString(&begin, &end) && begin != end)
      OPENSSL_cleanse(const_cast<char*>(begin), static_cast<std::size_t>(end - begin));
    return;
  }
  if (value.isArray() || value.isObject()) {
    for (Json::Value& element : value) wipe(element);
  }
}

void assignSecret(std::string& target, const std::string& source) {
  if (&target == &source) return;
  wipe(target);
  target = source;
}

void assignSecret(std::string& target, std::string&& source) noexcept {
  if (&target == &source) return;
  wipe(target);
  target = std::move(source);
  // The moved-from string may hold the inline copy of a short text.
  wipe(source);
  source.clear();
}

}  // namespace orvex::util
