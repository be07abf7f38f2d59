// A received protected message as the Kit reads it: JSON text, the message
// structure (SignedKovaMessage::fromMessageStructure), the replay check,
// signature verification with a fixed verifying function (RSA-PSS under one
// fixed public key, as the Kit's function does with the sender's
// certificate) and decryption under one fixed group key. Decryption is tried
// whatever the signature says, so that fuzzed messages reach it.
//
// Input: the message text.
// Invariants: every rejection is an orvex::Exception; a message that
// verifies and opens under the fixed key re-encrypts to its own CIPHER_TEXT
// (only one text per cipher text is accepted); the Kit's text reader
// (SignedKovaMessage::fromText) reads every text as the general reader does.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "fuzz_support.h"
#include "kova/constants.h"
#include "kova/kova_message_decrypter.h"
#include "kova/kova_message_verifier.h"
#include "kova/kova_util.h"
#include "kova/replay_protector.h"
#include "kova/signed_kova_message.h"
#include "kova/sym_key.h"
#include "orvex/exception.h"
#include "orvex/text.h"
#include "orvex/values.h"
#include "pki/sign_util.h"

namespace {

using orvex::cryptobox::SignUtil;
using namespace orvex::kova;

constexpr int REPLAY_WINDOW = 64;

std::string bytes0to(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(i));
  return out;
}

// The corpus's group key: ID 01..08, key bytes 00..1f.
const SymKey& groupKey() {
  static const SymKey key(orvex::util::base64::encode("\x01\x02\x03\x04\x05\x06\x07\x08"),
                          orvex::util::base64::encode(bytes0to(32)));
  return key;
}

const KovaMessageVerifier& verifier() {
  static const SignUtil::PublicKey signer(
      kova_fuzz::readFile(kova_fuzz::dataFile("signer_public.der")));
  static const KovaMessageVerifier verifier(
      [](const std::string& data, const std::string& signature, const std::string&) {
        return SignUtil::verifySignature(orvex::util::base64::decode(data),
                                         orvex::util::base64::decode(signature), signer);
      });
  return verifier;
}

// What reading gives: the signed string, the mutable data and the signature,
// or the error's text.
std::string readingOf(const std::function<SignedKovaMessage()>& read) {
  try {
    const SignedKovaMessage message = read();
    return message.getDataString() + "|" + message.mutableData() + "|" + message.base64Signature();
  } catch (const orvex::Exception& e) {
    return std::string("error: ") + e.what();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kova_fuzz::quietLog();
  const std::string text = kova_fuzz::text(data, size);
  // The Kit reads without a JSON tree where the text allows it: every text
  // must read as the general reader reads it.
  kova_fuzz::check(
      readingOf([&] { return SignedKovaMessage::fromText(text); }) == readingOf([&] {
        return SignedKovaMessage::fromMessageStructure(orvex::util::json::decode(text));
      }),
      "the text reader agrees with the general reader");
  try {
    const orvex::Values values = orvex::util::json::decode(text);
    const SignedKovaMessage message = SignedKovaMessage::fromMessageStructure(values);
    kova_fuzz::check(static_cast<orvex::Values>(message).size() == 9, "nine members");

    ReplayProtector protector(REPLAY_WINDOW);
    protector.check(message.keyID(), message.nonce());
    const bool authentic = verifier().verify(message);

    const KovaMessage opened = KovaMessageDecrypter(groupKey(), message.nonce()).decrypt(message);
    if (authentic && message.keyID() == groupKey().keyID()) {
      const std::string again = orvex::util::base64::encode(
          util::encrypt(opened.secretData(), groupKey(), message.nonce(), message.uid()));
      kova_fuzz::check(again == message.secretData(), "one cipher text per message");
    }
  } catch (const orvex::Exception&) {
  }
  return 0;
}
