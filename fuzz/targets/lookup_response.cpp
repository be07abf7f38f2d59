// The key server's answer as the client reads it: the JSON body
// (PublicKeyLookupResponse::parse: error text, PEM certificates, Base64 key
// and key signature), then the checks a lookup runs on it (chain to a fixed
// trust store, the UID's name in the certificate, the key signature).
//
// Input: the response body.
// Invariants: parsing rejects only with PublicKeyLookup::Exception,
// orvex::Exception (JSON) and CipherException (certificates); the checks
// reject only with PublicKeyLookup::Exception; check and validate agree.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "orvex/exception.h"
#include "pki/cipher_exception.h"
#include "pki/key_store.h"
#include "pki/public_key_lookup.h"

namespace {

using orvex::cryptobox::PublicKeyLookup;
using orvex::cryptobox::PublicKeyLookupResponse;

// The UID the corpus's answers are about, and the store holding the
// authority that issued their certificates.
const std::string UID = "~fuzzfuzzfuzzfuzzfuzzfuzzfuzzfuzzfuzzfuzz";
const std::string TRUST_STORE_PASSWORD = "fuzz-trust";

const orvex::cryptobox::KeyStore& trustStore() {
  static const orvex::cryptobox::KeyStore store(kova_fuzz::dataFile("trust_store.p12"),
                                                TRUST_STORE_PASSWORD);
  return store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kova_fuzz::quietLog();
  PublicKeyLookupResponse response;
  try {
    response = PublicKeyLookupResponse::parse(kova_fuzz::text(data, size));
  } catch (const orvex::Exception&) {
    return 0;  // PublicKeyLookup::Exception and CipherException are orvex::Exceptions
  }
  kova_fuzz::check(response.getCertificateChain().size() == 2, "two certificates");
  for (const std::string& uid : {UID, "#" + UID.substr(1), std::string()}) {
    bool passed = true;
    try {
      response.check(uid, trustStore());
    } catch (const PublicKeyLookup::Exception&) {
      passed = false;
    }
    kova_fuzz::check(response.validate(uid, trustStore()) == passed, "check and validate agree");
  }
  return 0;
}
