#pragma once

namespace kova_test {

// Fixed RSA-2048 private keys (PKCS#8 PEM) for test certificates, so that
// test processes need not generate RSA keys, which takes a while.
inline constexpr int TEST_RSA_KEY_COUNT = 4;
extern const char* const TEST_RSA_KEYS[TEST_RSA_KEY_COUNT];

}  // namespace kova_test
