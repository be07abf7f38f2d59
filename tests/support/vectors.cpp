/*
 * Loads JSON test vector files from the directory given by KOVA_VECTORS_DIR, and converts hex text
 * to bytes and back for comparing with them.
 */
#include "support/vectors.h"

#include <json/reader.h>

#include <fstream>
#include <stdexcept>

namespace kova_test {

Json::Value loadVectors(const std::string& relative_path) {
  const std::string path = std::string(KOVA_VECTORS_DIR) + "/" + relative_path;
  std::ifstream file(path);
  if (!file) throw std::runtime_error("missing test vectors: " + path);
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  if (!Json::parseFromStream(builder, file, &root, &errors)) {
    throw std::runtime_error("bad test vectors " + path + ": " + errors);
  }
  return root;
}

std::string fromHex(const std::string& hex) {
  // Two hex digits make one byte, so "0aff" gives the bytes 0x0a and 0xff; an odd length throws
  // before any conversion.
  if (hex.size() % 2 != 0) throw std::runtime_error("odd hex length");
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::string toHex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // The high nibble comes first, in lowercase: byte 0xa5 gives "a5".
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  return hex;
}

}  // namespace kova_test
