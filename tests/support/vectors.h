#pragma once

#include <json/value.h>

#include <string>

namespace kova_test {

// Parses a Wycheproof vector file from the repository's tests/vectors/
// (e.g. "wycheproof/aes_gcm_test.json"); throws if it is missing.
Json::Value loadVectors(const std::string& relative_path);

// Hex text to bytes and back.
std::string fromHex(const std::string& hex);
std::string toHex(const std::string& bytes);

}  // namespace kova_test
