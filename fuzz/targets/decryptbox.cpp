// The receive path's dispatch: a payload as the message client delivers it
// goes through the filter and call() (version, sender, Base64 and key
// choice checks), to a worker that opens it under the session key or the
// long-term keys it names and hands the record to the application's inbox.
// The session key (KEY_ID "fuzzk" from the peer, 1000 uses) is fixed; the
// long-term pairs are made once per run; the cache is fresh for each input.
//
// Input: one byte of flags, then the payload's JSON text:
//   bit 0  sealed: a text "CIPHER_TEXT" is taken as the plaintext and
//          sealed under the key the payload names (the long-term secret
//          when it has "LONG_TERM_KEY", the session key otherwise), so that
//          fuzzed records get past the tag;
//   bit 1  the sender is a UID the cache knows nothing about (its key waits
//          time out at once);
//   bit 2  the sender is this identity itself.
//
// Invariants: nothing escapes filter(), call() or the workers; what reaches
// the inbox is a record (a JSON object) with the metadata it came with, and
// at most one per payload.

#include "cryptobox/decryptbox.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "cryptobox/crypto_cache.h"
#include "fuzz_support.h"
#include "orvex/ephemeral_sym_key.h"
#include "orvex/key_pair.h"
#include "orvex/exception.h"
#include "orvex/outbox.h"
#include "orvex/text.h"
#include "orvex/values.h"
#include "pki/crypto_util.h"
#include "pki/key_agreement.h"

namespace {

using namespace orvex::cryptobox;
using orvex::KeyPair;
using orvex::Values;

// Must match make_corpus.cpp.
const std::string OWN_UID = "~0000000000000000000000000000000000000a11";
const std::string PEER_UID = "~0000000000000000000000000000000000000b0b";
const std::string STRANGER_UID = "~00000000000000000000000000000000000000cc";
const std::string SESSION_KEY = "fuzz-session-key-32-bytes-long!!";
const std::string KEY_ID = "fuzzk";

struct Keys {
  KeyPair own = KeyAgreement::generateKeyPair();
  KeyPair peer = KeyAgreement::generateKeyPair();
  std::string longTermSecret =
      KeyAgreement::doKeyAgreement(own.getPublicKey(), peer.getPrivateKey());
};

// What the inbox received.
struct Delivered {
  std::mutex mutex;
  int count = 0;           // guarded by mutex
  bool wellFormed = true;  // guarded by mutex
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kova_fuzz::quietLog();
  static const Keys keys;
  kova_fuzz::Reader input(data, size);
  const std::uint8_t flags = input.byte();
  Values message;
  try {
    message = orvex::util::json::decode(input.rest());
  } catch (const orvex::Exception&) {
    return 0;
  }
  std::string plaintext;
  if ((flags & 1) && message.isObject() &&
      message.getString(Decryptbox::CIPHER_TEXT, plaintext, "")) {
    const bool longTerm = message.containsKey("LONG_TERM_KEY");
    message[Decryptbox::CIPHER_TEXT] = orvex::util::base64::encode(
        orvex::util::encrypt(longTerm ? keys.longTermSecret : SESSION_KEY, plaintext));
  }
  const std::string sender = (flags & 4) ? OWN_UID : (flags & 2) ? STRANGER_UID : PEER_UID;
  Values metadata;
  metadata["from"] = sender;
  metadata["to"] = OWN_UID;

  CryptoCache cache;
  cache.putEphemeralSymKey(PEER_UID, EphemeralSymKey(SESSION_KEY, 1000, KEY_ID, OWN_UID));
  cache.putEphemeralSymKey(OWN_UID, EphemeralSymKey(SESSION_KEY, 0, KEY_ID, OWN_UID));
  cache.putPublicLongtermEncryptionKey(PEER_UID, keys.peer.getPublicKey());
  cache.putPublicLongtermEncryptionKey(OWN_UID, keys.own.getPublicKey());
  orvex::outbox::Notifier notifier;
  Delivered delivered;
  notifier.addInbox(orvex::outbox::Inbox([&](const Values& record, const Values& meta) {
    std::lock_guard<std::mutex> lock(delivered.mutex);
    ++delivered.count;
    delivered.wellFormed = delivered.wellFormed && record.isObject() && meta == metadata;
  }));
  {
    // Waits for a key end after a millisecond (nothing more arrives during
    // the input), so the cache stays open until the worker is done.
    Decryptbox box(keys.own.getPrivateKey(), notifier, cache, std::chrono::milliseconds(1));
    if (box.filter(message, metadata)) box.call(message, metadata);
    box.close();  // joins the worker: the payload has been opened or dropped
  }
  std::lock_guard<std::mutex> lock(delivered.mutex);
  kova_fuzz::check(delivered.count <= 1, "at most one record per payload");
  kova_fuzz::check(delivered.wellFormed, "a record with the metadata it came with");
  return 0;
}
