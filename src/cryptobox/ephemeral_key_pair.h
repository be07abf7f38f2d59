#pragma once

#include "orvex/key_pair.h"

namespace orvex::cryptobox {

// A handshake initiator's pending elliptic-curve pair together with the
// validity (number of uses) it proposed. A plain value.
class EphemeralKeyPair {
 public:
  EphemeralKeyPair(const KeyPair& pair, int validity) : pair_(pair), validity_(validity) {}

  const KeyPair& getKeyPair() const { return pair_; }
  int validFor() const { return validity_; }

 private:
  KeyPair pair_;
  int validity_;
};

}  // namespace orvex::cryptobox
