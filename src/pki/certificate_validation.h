#pragma once

#include <vector>

#include "pki/certificate.h"
#include "pki/key_store.h"

namespace orvex::cryptobox {

// The one place that decides whether a peer's certificate chain is trusted.
class CertificateValidation {
 public:
  // The alias under which the trust store keeps the certificate authority.
  static constexpr const char* TRUST_ANCHOR_ALIAS = "ca";

  // True when `chain` (leaf first) verifies against the first certificate of
  // `trustStore` (a PKCS#12 file holding the certificate authority). False,
  // with a log line (level 5, context 16), for an empty chain ("No
  // certificate chain supplied."), a trust store without certificates
  // ("Missing trust anchor.") or a chain that does not verify ("Certificate
  // chain could not be validated."). Errors of the trust store (missing file,
  // wrong password) and of Certificate::verifyChain are thrown as they are.
  static bool validate(const KeyStore& trustStore, const std::vector<Certificate>& chain);
};

}  // namespace orvex::cryptobox
