// PKCS#12 reading (KeyStore): the certificate chain and the private key of a
// file, opened with a fixed password, as the identity's key store and the
// trust store are read.
//
// Input: the file's bytes. They are read twice: as they are, and with the
// integrity MAC recomputed under the password (when they hold a PKCS#12
// structure at all), since almost any change to a file breaks its MAC and
// would otherwise hide everything the reader does after checking it.
// Invariants: reading rejects only with the documented IOException and
// CipherException; a key it returns is PKCS#8 that decodes again.

#include "pki/key_store.h"

#include <openssl/pkcs12.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "orvex/exception.h"
#include "pki/cipher_exception.h"
#include "pki/der_codec.h"
#include "pki/openssl_util.h"

namespace {

// The password of every store in the corpus.
const std::string PASSWORD = "fuzz-store";

// `bytes` with a MAC that verifies under PASSWORD (one iteration, to keep
// runs fast); "" when they hold no PKCS#12 structure or it cannot be
// written back.
std::string withValidMac(const std::string& bytes) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(bytes.data());
  orvex::openssl::Pkcs12Ptr p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(bytes.size())));
  std::string out;
  if (p12 && PKCS12_set_mac(p12.get(), PASSWORD.c_str(), -1, nullptr, 0, 1, nullptr) == 1) {
    const int length = i2d_PKCS12(p12.get(), nullptr);
    if (length > 0) {
      out.resize(static_cast<std::size_t>(length));
      auto* write = reinterpret_cast<unsigned char*>(out.data());
      if (i2d_PKCS12(p12.get(), &write) != length) out.clear();
    }
  }
  orvex::openssl::clearErrors();
  return out;
}

void read(const std::string& bytes) {
  static const std::string path = kova_fuzz::scratchPath("store.p12");
  kova_fuzz::writeFile(path, bytes);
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kova_fuzz::quietLog();
  const std::string bytes = kova_fuzz::text(data, size);
  read(bytes);
  const std::string remacked = withValidMac(bytes);
  if (!remacked.empty()) read(remacked);
  return 0;
}
