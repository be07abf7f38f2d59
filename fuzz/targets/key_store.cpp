// PKCS#12 reading (KeyStore): the certificate chain and the private key of a
// file, opened with a fixed password, as the identity's key store and the
// trust store are read.
//
// Input: the file's bytes.
// Invariants: reading rejects only with the documented IOException and
// CipherException; a key it returns is PKCS#8 that decodes again.

#include "pki/key_store.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "orvex/exception.h"
#include "pki/cipher_exception.h"
#include "pki/der_codec.h"

namespace {

// The password of every store in the corpus.
const std::string PASSWORD = "fuzz-store";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kova_fuzz::quietLog();
  static const std::string path = kova_fuzz::scratchPath("store.p12");
  kova_fuzz::writeFile(path, kova_fuzz::text(data, size));
  const orvex::cryptobox::KeyStore store(path, PASSWORD);
  try {
    for (const orvex::cryptobox::Certificate& certificate : store.getCertificateChain("entry")) {
      kova_fuzz::check(!certificate.getEncoded().empty(), "chain certificates have bytes");
    }
  } catch (const orvex::IOException&) {
  } catch (const orvex::cryptobox::CipherException&) {
  }
  try {
    const std::string key = store.getKey("entry", PASSWORD);
    if (!key.empty()) kova_fuzz::check(DER_to_EVP_PKEY(key) != nullptr, "the key decodes again");
  } catch (const orvex::cryptobox::CipherException&) {
  }
  return 0;
}
