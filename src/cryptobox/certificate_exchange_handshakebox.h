#pragma once

#include <string>

#include "cryptobox/handshakebox.h"

namespace orvex::cryptobox {

// The handshake with certificate exchange: a message may carry the sender's
// certificate chain ("SEND_SIGNING_CERT" and "CERT_CHAIN0", "CERT_CHAIN1",
// ... with the Base64 DER of each certificate, own certificate first). HS1
// carries it when the initiator lacks the responder's certificate, which
// asks the responder to attach its own chain to HS2. A received chain must
// validate against the trust store and its first certificate must be issued
// to the sender ("from"). A message without a chain is checked with the
// certificate the cache has for the sender, if any.
class CertificateExchangeHandshakebox : public Handshakebox {
 public:
  static constexpr int MAX_CHAIN_LENGTH = 100;
  inline static const std::string NO_CERTIFICATE = "No certificate found.";
  inline static const std::string CHAIN_NOT_VALID = "Certificate chain could not be validated.";

  using Handshakebox::Handshakebox;

  Values generateHS1(const std::string& uid, int validity) override;
  // The first certificate of the message's chain ("CERT_CHAIN0" onwards,
  // up to the first missing index, at most 100). orvex::Exception "No
  // certificate found." without a chain (and none cached for the sender),
  // "Certificate chain could not be validated." when the chain does not
  // validate, "Certificate is not issued to <uid>." when its first
  // certificate names someone else.
  Certificate getCertificate(const Values& message, const Values& metadata) override;

 protected:
  // HS2 carries the chain when HS1 asked for it.
  Values answerHS1(const Values& hs1, const HandshakeFields& fields,
                   const Values& metadata) override;

 private:
  void addChain(Values& message) const;
};

// Whether the certificate's subject has exactly one common name, it is a
// UID (outbox::Util::isUID) and it is `uid`. A certificate issued for
// anything else (a tag, a host) is never taken for a peer's.
bool isIssuedTo(const Certificate& certificate, const std::string& uid);

}  // namespace orvex::cryptobox
