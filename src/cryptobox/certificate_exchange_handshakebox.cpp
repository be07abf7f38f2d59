#include "cryptobox/certificate_exchange_handshakebox.h"

#include <openssl/x509.h>

#include <vector>

#include "core/log_text.h"
#include "orvex/text.h"
#include "outbox/util.h"
#include "pki/certificate_validation.h"
#include "pki/der_codec.h"
#include "pki/openssl_util.h"

namespace orvex::cryptobox {

bool isIssuedTo(const Certificate& certificate, const std::string& uid) {
  // Only a certificate issued for a UID stands for a peer: a name outside
  // the UID name space (a tag's "#~...", a host name) is never an identity
  // here, whatever "from" says.
  return outbox::Util::isUID(uid) && hasSoleCommonName(certificate, uid);
}

void CertificateExchangeHandshakebox::addChain(Values& message) const {
  message[SEND_SIGNING_CERT] = SEND_SIGNING_CERT;
  const std::vector<Certificate>& chain = credentials_.certificateChain();
  for (std::size_t i = 0; i < chain.size(); ++i) {
    message[CERT_CHAIN + std::to_string(i)] = util::base64::encode(chain[i].getEncoded());
  }
}

Values CertificateExchangeHandshakebox::generateHS1(const std::string& uid, int validity) {
  Values hs1 = Handshakebox::generateHS1(uid, validity);
  // Added after the signature: the chain is not signed.
  if (!cache_.hasCertificate(uid)) addChain(hs1);
  return hs1;
}

Values CertificateExchangeHandshakebox::answerHS1(const Values& hs1, const HandshakeFields& fields,
                                                  const Values& metadata) {
  Values hs2 = Handshakebox::answerHS1(hs1, fields, metadata);
  if (hs1.containsKey(SEND_SIGNING_CERT)) addChain(hs2);
  return hs2;
}

Certificate CertificateExchangeHandshakebox::getCertificate(const Values& message,
                                                            const Values& metadata) {
  const std::string peer = senderOf(metadata);
  std::vector<Certificate> chain;
  for (int i = 0; i < MAX_CHAIN_LENGTH; ++i) {
    const std::string field = CERT_CHAIN + std::to_string(i);
    if (!message.containsKey(field)) break;
    chain.emplace_back(util::base64::decode(message.getString(field)));
  }
  if (chain.empty()) {
    // An initiator that holds our certificate sends none and asks for none;
    // the key-server cache can still supply theirs.
    if (cache_.hasCertificate(peer)) return cache_.getCertificate(peer);
    throw Exception(NO_CERTIFICATE);
  }
  if (!CertificateValidation::validate(credentials_.trustStore(), chain)) {
    throw Exception(CHAIN_NOT_VALID);
  }
  if (!isIssuedTo(chain.front(), peer)) {
    throw Exception("Certificate is not issued to " + util::printable(peer) + ".");
  }
  return chain.front();
}

}  // namespace orvex::cryptobox
