// Handshake messages as the session layer receives them, with a fixed
// identity: the filter, then call() (HS1: verify with the sender's
// certificate, agree, answer with HS2; HS2: verify, agree with a pending
// pair, store), and the strict field readers on their own. The identity and
// the peer's certificate and signing key are fixed (data/handshake_*); the
// crypto cache is fresh for each input, so inputs do not depend on each
// other.
//
// Input: one byte of flags, then the message's JSON text:
//   bit 0  signed: "SIGNATURE" is replaced by the peer's valid signature
//          over the signed fields (when they are present), so that fuzzed
//          fields get past the signature check;
//   bit 1  the metadata's sender is a UID without a known certificate;
//   bit 2  a handshake with the peer is started first, and the message's
//          "KEY_ID" becomes its key ID, so that an HS2 finds its pending pair;
//   bit 3  the handshake with certificate exchange, which reads and
//          validates a certificate chain carried in the message;
//   bit 4  the peer's certificate is not in the cache, so that only a
//          chain in the message can vouch for it;
//   bit 5  the peer's real chain (its certificate, then the authority's) is
//          put in as "CERT_CHAIN0" and "CERT_CHAIN1" unless the message has a
//          "CERT_CHAIN0", so that mutations of the other fields meet a chain
//          that validates.
//
// Invariants: nothing escapes call() (it logs and drops what it cannot
// use); the field readers reject only with the library's exceptions; fields
// read strictly are well formed (key ID alphabet and length, validity in
// range).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "cryptobox/certificate_exchange_handshakebox.h"
#include "cryptobox/crypto_cache.h"
#include "cryptobox/handshake_fields.h"
#include "cryptobox/handshake_signer.h"
#include "cryptobox/handshakebox.h"
#include "fuzz_support.h"
#include "orvex/exception.h"
#include "orvex/outbox.h"
#include "orvex/text.h"
#include "orvex/values.h"
#include "pki/credentials.h"
#include "pki/key_agreement.h"
#include "pki/key_store.h"

namespace {

using namespace orvex::cryptobox;
using orvex::Values;

// Must match make_corpus.cpp.
const std::string OWN_UID = "~0000000000000000000000000000000000000a11";
const std::string PEER_UID = "~0000000000000000000000000000000000000b0b";
const std::string STRANGER_UID = "~00000000000000000000000000000000000000cc";

struct Identity {
  Credentials own;
  Certificate peerCertificate;
  std::string peerKey;
  std::string peerCertificateDer;
  std::string caDer;
  mutable orvex::outbox::Outbox outbox;  // never started: what is sent is dropped
};

const Identity& identity() {
  static const std::unique_ptr<Identity> fixed = [] {
    const KeyStore trust(kova_fuzz::dataFile("trust_store.p12"), "fuzz-trust");
    return std::unique_ptr<Identity>(new Identity{
        Credentials(OWN_UID, KeyAgreement::generateKeyPair(),
                    kova_fuzz::readFile(kova_fuzz::dataFile("handshake_own_key.der")),
                    {Certificate(kova_fuzz::readFile(kova_fuzz::dataFile("handshake_own.der"))),
                     Certificate(kova_fuzz::readFile(kova_fuzz::dataFile("ca.der")))},
                    trust),
        Certificate(kova_fuzz::readFile(kova_fuzz::dataFile("handshake_peer.der"))),
        kova_fuzz::readFile(kova_fuzz::dataFile("handshake_peer_key.der")),
        kova_fuzz::readFile(kova_fuzz::dataFile("handshake_peer.der")),
        kova_fuzz::readFile(kova_fuzz::dataFile("ca.der")),
        {}});
  }();
  return *fixed;
}

void readFields(const Values& message) {
  try {
    const HandshakeFields fields = HandshakeFields::read(message);
    kova_fuzz::check(isHandshakeKeyID(fields.keyID), "a key ID read strictly is well formed");
    kova_fuzz::check(parseKeyValidity(fields.validityText) == fields.validity,
                     "the validity read is its text's value");
    kova_fuzz::check(fields.validity >= 0, "a validity read strictly is in range");
  } catch (const orvex::Exception&) {
  }
  std::string validity;
  if (message.getString(Handshakebox::KEY_VALIDITY, validity, "")) {
    const int value = parseKeyValidity(validity);
    if (value >= 0) {
      kova_fuzz::check(std::to_string(value) == validity, "a validity has one spelling");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kova_fuzz::quietLog();
  kova_fuzz::Reader input(data, size);
  const std::uint8_t flags = input.byte();
  Values message;
  try {
    message = orvex::util::json::decode(input.rest());
  } catch (const orvex::Exception&) {
    return 0;
  }
  if (!message.isObject()) return 0;
  const Identity& fixed = identity();

  CryptoCache cache;
  if (!(flags & 16)) cache.putCertificate(PEER_UID, fixed.peerCertificate);
  const std::unique_ptr<Handshakebox> exchanging =
      (flags & 8)
          ? std::make_unique<CertificateExchangeHandshakebox>(fixed.own, cache, fixed.outbox)
          : nullptr;
  Handshakebox plain(fixed.own, cache, fixed.outbox);
  Handshakebox& box = exchanging ? *exchanging : plain;
  if ((flags & 32) && !message.containsKey("CERT_CHAIN0")) {
    message["CERT_CHAIN0"] = orvex::util::base64::encode(fixed.peerCertificateDer);
    message["CERT_CHAIN1"] = orvex::util::base64::encode(fixed.caDer);
  }
  if (flags & 4) {
    const Values hs1 = box.generateHS1(PEER_UID, 10);
    message[Handshakebox::KEY_ID] = hs1.getString(Handshakebox::KEY_ID);
  }
  if (flags & 1) {
    try {
      message[Handshakebox::SIGNATURE] = HandshakeSigner::sign(message, fixed.peerKey);
    } catch (const orvex::Exception&) {
      // a signed field is missing or not a text: left as it is
    }
  }
  Values metadata;
  metadata["from"] = (flags & 2) ? STRANGER_UID : PEER_UID;
  metadata["to"] = OWN_UID;

  readFields(message);
  if (box.filter(message, metadata)) box.call(message, metadata);
  return 0;
}
