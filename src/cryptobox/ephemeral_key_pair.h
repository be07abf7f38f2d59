#pragma once

#include <optional>
#include <string>
#include <utility>

#include "orvex/key_pair.h"
#include "pki/key_agreement.h"

namespace orvex::cryptobox {

// A handshake initiator's pending elliptic-curve pair together with the
// validity (number of uses) it proposed and the peer its HS1 went to (the
// only identity whose HS2 may complete it). A plain value; copies share the
// decoded private key, if it was given (it spares decoding the key again
// for the agreement, and goes with the last copy of the pending pair).
class EphemeralKeyPair {
 public:
  EphemeralKeyPair(const KeyPair& pair, int validity,
                   std::optional<KeyAgreement::PrivateKey> decoded = std::nullopt,
                   std::string peer = {})
      : pair_(pair), validity_(validity), decoded_(std::move(decoded)), peer_(std::move(peer)) {}

  const KeyPair& getKeyPair() const { return pair_; }
  int validFor() const { return validity_; }
  // The UID the HS1 was sent to; empty when not known.
  const std::string& peer() const { return peer_; }
  // The private key ready for the agreement: the decoded one given, or else
  // decoded from the pair now.
  KeyAgreement::PrivateKey privateKey() const {
    return decoded_ ? *decoded_ : KeyAgreement::PrivateKey(pair_.getPrivateKey());
  }

 private:
  KeyPair pair_;
  int validity_;
  std::optional<KeyAgreement::PrivateKey> decoded_;
  std::string peer_;
};

}  // namespace orvex::cryptobox
