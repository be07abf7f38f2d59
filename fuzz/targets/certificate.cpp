// Certificate decoding from DER (Certificate) and from PEM (fromPEMtoDER, as
// the key server's answers carry certificates), then chain verification of
// what decoded against a fixed authority and against itself.
//
// Input: the certificate bytes, tried both as DER and as PEM.
// Invariants: decoding rejects only with CipherException; a decoded
// certificate keeps exactly its bytes; a public key it offers decodes as an
// RSA key; verification answers or throws CipherException, never crashes.

#include "pki/certificate.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "pki/cipher_exception.h"
#include "pki/public_key_lookup.h"
#include "pki/sign_util.h"

namespace {

using orvex::cryptobox::Certificate;
using orvex::cryptobox::CipherException;

const Certificate& authority() {
  static const Certificate ca(kova_fuzz::readFile(kova_fuzz::dataFile("ca.der")));
  return ca;
}

void exercise(const std::string& der) {
  Certificate certificate;
  try {
    certificate = Certificate(der);
  } catch (const CipherException&) {
    return;
  }
  kova_fuzz::check(certificate.getEncoded() == der, "a certificate keeps its bytes");
  if (!certificate.getPublicKey().empty()) {
    try {
      orvex::cryptobox::SignUtil::PublicKey key(certificate.getPublicKey());
    } catch (const orvex::cryptobox::SignUtil::VerificationFailedException&) {
      kova_fuzz::check(false, "the public key of a certificate decodes");
    }
  }
  try {
    authority().verifyChain({certificate});
    authority().verifyChain({certificate, authority()});
    certificate.verifyChain({certificate});
  } catch (const CipherException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kova_fuzz::quietLog();
  const std::string input = kova_fuzz::text(data, size);
  exercise(input);
  std::string der;
  try {
    der = orvex::cryptobox::fromPEMtoDER(input);
  } catch (const CipherException&) {
    return 0;
  }
  exercise(der);
  return 0;
}
