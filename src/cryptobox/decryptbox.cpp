/*
 * Checks each accepted payload on the delivery thread: that the layer is open, the protocol
 * version, the sender UID and that the cipher text is canonical Base64. It then picks the
 * long-term path or the session-key path and hands the opening to the worker group. A worker gets
 * the key from the cache, waiting at most waitLimit_, then decodes, decrypts and reports the
 * payload's fingerprint to the cache. Only after all of that succeeds is the plaintext parsed as
 * JSON and passed to the notifier. Every refusal on the way ends in logDrop, and nothing is
 * delivered.
 */
#include "cryptobox/decryptbox.h"

#include <exception>

#include "cryptobox/handshake_fields.h"
#include "cryptobox/handshakebox.h"
#include "core/log_text.h"
#include "core/secret.h"
#include "orvex/log.h"
#include "orvex/outbox.h"
#include "orvex/text.h"
#include "outbox/util.h"
#include "pki/crypto_util.h"

namespace orvex::cryptobox {
namespace {

// Each drop goes through here, so the sender is always logged in its log form rather than raw.
void logDrop(const std::string& sender, const std::string& reason) {
  Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_COMMUNICATION,
           "Dropped encrypted payload from " + util::senderForLog(sender) + ": " + reason);
}

}  // namespace

// The inbox and filter callbacks capture this, so the Decryptbox must outlive every use of inbox_
// and filter_.
Decryptbox::Decryptbox(const std::string& privateKey, outbox::Notifier& notifier,
                       CryptoCache& cache, std::chrono::milliseconds waitLimit,
                       std::size_t maxWorkers, std::size_t maxQueued)
    : inbox_([this](const Values& message, const Values& metadata) { call(message, metadata); }),
      filter_([this](const Values& message, const Values& metadata) {
        return filter(message, metadata);
      }),
      longTermSecrets_(privateKey),
      notifier_(notifier),
      cache_(cache),
      waitLimit_(waitLimit),
      workers_(maxWorkers, maxQueued, IDLE_WORKERS) {}

Decryptbox::~Decryptbox() { close(); }

bool Decryptbox::filter(const Values& message, const Values&) const {
  return message.containsKey(CIPHER_TEXT);
}

// closed_ is set before the workers close, so a concurrent call() drops its payload instead of
// submitting it.
void Decryptbox::close() {
  closed_ = true;
  workers_.close();
}

void Decryptbox::call(const Values& message, const Values& metadata) {
  std::string sender;
  // The sender is read first, with an empty default, so even the closed-layer drop can name it.
  metadata.getString(outbox::Outbox::KEY_FROM, sender, "");
  if (closed_) {
    logDrop(sender, "the session layer is closed.");
    return;
  }
  if (!message.containsKey(PROTOCOL_VERSION)) {
    Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_COMMUNICATION,
             "Missing decrypt protocol version in payload.");
    return;
  }
  std::string version;
  // A missing, non-string or different version drops the payload; the log quotes the received
  // field only through printableField.
  if (!message.getString(PROTOCOL_VERSION, version, "") || version != PROTOCOL_VERSION_NUMBER) {
    Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_COMMUNICATION,
             "Mismatch in decrypt protocol version. (Received encrypted message using protocol " +
                 util::printableField(message[PROTOCOL_VERSION]) + ", expected " +
                 PROTOCOL_VERSION_NUMBER + ".)");
    return;
  }
  if (!outbox::Util::isUID(sender)) {
    logDrop(sender, "it names no valid sender.");
    return;
  }
  std::string cipherText;
  // Malformed text is dropped here, so it never takes a worker or a queue place.
  if (!message.getString(CIPHER_TEXT, cipherText, "") || !util::base64::isCanonical(cipherText)) {
    logDrop(sender, "CIPHER_TEXT is not canonical Base64.");
    return;
  }
  // LONG_TERM_KEY is tested first, so a payload carrying both fields opens with the long-term
  // keys.
  if (message.containsKey(Handshakebox::LONG_TERM_KEY)) {
    decryptUsingLongTermKeys(message, metadata);
  } else if (message.containsKey(Handshakebox::KEY_ID)) {
    decryptUsingHS(message, metadata);
  } else {
    logDrop(sender, "it names neither a session key nor the long-term keys.");
  }
}

void Decryptbox::dispatch(const std::string& sender, std::function<void()> work) {
  // The second callback goes to the worker group with the work and logs a closed-layer drop. A
  // refusal at submission is logged below, by its result.
  const WorkerGroup::Submitted submitted =
      workers_.submit(std::move(work), [sender] { logDrop(sender, "the session layer closed."); });
  if (submitted == WorkerGroup::Submitted::kFull) {
    logDrop(sender, "too many payloads are waiting to be opened.");
  } else if (submitted == WorkerGroup::Submitted::kClosed) {
    logDrop(sender, "the session layer is closed.");
  }
}

void Decryptbox::decryptUsingHS(const Values& message, const Values& metadata) {
  const std::string sender = metadata.getString(outbox::Outbox::KEY_FROM);
  std::string keyID;
  // The key ID is checked on the delivery thread, so a malformed one never reaches a worker.
  if (!message.getString(Handshakebox::KEY_ID, keyID, "") || !isHandshakeKeyID(keyID)) {
    logDrop(sender, "KEY_ID is not a key ID.");
    return;
  }
  const std::string cipherText = message.getString(CIPHER_TEXT);
  // Everything is captured by value because the work runs on a worker after call() returns, when
  // the message and metadata references are gone.
  dispatch(sender, [this, sender, keyID, cipherText, metadata] {
    openUsingHS(sender, keyID, cipherText, metadata);
  });
}

void Decryptbox::decryptUsingLongTermKeys(const Values& message, const Values& metadata) {
  const std::string sender = metadata.getString(outbox::Outbox::KEY_FROM);
  const std::string cipherText = message.getString(CIPHER_TEXT);
  dispatch(sender, [this, sender, cipherText, metadata] {
    openUsingLongTermKeys(sender, cipherText, metadata);
  });
}

void Decryptbox::openUsingHS(const std::string& sender, const std::string& keyID,
                             const std::string& cipherText, const Values& metadata) {
  util::SecretText plaintext;
  try {
    // A copy of the cached key; its bytes are read from the copy.
    EphemeralSymKey key =
        cache_.waitForEphemeralSymKeyForDecryption(sender, keyID, Deadline::after(waitLimit_));
    // This only checks and decrements the copy. It throws NoUsesLeftException when the copy has no
    // use left, so an exhausted key is refused before decrypting.
    const util::SecretText aesKey(key.useKeyForDecryption(sender));
    const std::string sealed = util::base64::decode(cipherText);
    // An exception from decoding or decrypting reaches the catch before the cached use is taken.
    plaintext = util::SecretText(util::decrypt(aesKey.get(), sealed));
    // The use is taken on the cached key once the payload has opened; when
    // the last use went to another payload meanwhile, this one is dropped,
    // and so is a payload opened before or sealed by this side.
    cache_.useEphemeralSymKeyForDecryption(sender, keyID, CryptoCache::fingerprintOf(sealed));
  } catch (const std::exception& e) {
    logDrop(sender, util::printableError(e));
    return;
  }
  // deliver runs outside the try, so an exception from the notifier is not reported as a dropped
  // payload.
  deliver(plaintext.get(), metadata);
}

void Decryptbox::openUsingLongTermKeys(const std::string& sender, const std::string& cipherText,
                                       const Values& metadata) {
  util::SecretText plaintext;
  try {
    const std::string peerKey =
        cache_.publicLongtermEncryptionKeyFor(sender, Deadline::after(waitLimit_));
    // The secret comes from this identity's long-term key combined with the sender's public key,
    // whether cached or waited for.
    const util::SecretText secret = longTermSecrets_.with(peerKey);
    const std::string sealed = util::base64::decode(cipherText);
    plaintext = util::SecretText(util::decrypt(secret.get(), sealed));
    // Both directions share the long-term secret: only the window tells a
    // replay or a reflection of this side's own payload.
    cache_.acceptLongTermOpened(sender, CryptoCache::fingerprintOf(sealed));
  } catch (const std::exception& e) {
    logDrop(sender, util::printableError(e));
    return;
  }
  deliver(plaintext.get(), metadata);
}

void Decryptbox::deliver(const std::string& plaintext, const Values& metadata) {
  Values record;
  try {
    // A parse failure is swallowed here; the isObject check below then drops the payload without
    // logging the parser's message.
    record = util::json::decode(plaintext);
  } catch (const Exception&) {
    // The parser's text may quote the plaintext: it stays out of the log.
  }
  // JSON that parsed to something other than an object is dropped here too.
  if (!record.isObject()) {
    logDrop(metadata.getString(outbox::Outbox::KEY_FROM), "the opened payload is not a record.");
    return;
  }
  // Runs on the worker thread, so records reach the inboxes in the order their payloads opened.
  notifier_.notify(record, metadata);
}

}  // namespace orvex::cryptobox
