/*
 * Checks a peer's certificate chain against the trust anchor stored under TRUST_ANCHOR_ALIAS in a
 * key store. An empty chain, a missing anchor or a failed verification is logged in the
 * communication context and gives false rather than throwing.
 */
#include "pki/certificate_validation.h"

#include "orvex/log.h"

namespace orvex::cryptobox {

bool CertificateValidation::validate(const KeyStore& trustStore,
                                     const std::vector<Certificate>& chain) {
  if (chain.empty()) {
    Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_COMMUNICATION, "No certificate chain supplied.");
    return false;
  }
  const std::vector<Certificate> anchors = trustStore.getCertificateChain(TRUST_ANCHOR_ALIAS);
  if (anchors.empty()) {
    Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_COMMUNICATION, "Missing trust anchor.");
    return false;
  }
  // Only the first certificate of the anchor entry serves as the trust anchor. Undecodable DER can
  // still make verifyChain throw.
  if (!anchors.front().verifyChain(chain)) {
    Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_COMMUNICATION,
             "Certificate chain could not be validated.");
    return false;
  }
  return true;
}

}  // namespace orvex::cryptobox
