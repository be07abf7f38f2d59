#include "cryptobox/handshakebox.h"

#include <exception>
#include <optional>
#include <utility>

#include "cryptobox/handshake_fields.h"
#include "cryptobox/handshake_signer.h"
#include "core/log_text.h"
#include "core/secret.h"
#include "orvex/ephemeral_sym_key.h"
#include "orvex/log.h"
#include "orvex/text.h"
#include "outbox/util.h"
#include "pki/key_agreement.h"

namespace orvex::cryptobox {
namespace {

void logDrop(const std::string& line) {
  Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_COMMUNICATION, line);
}

}  // namespace

Handshakebox::Handshakebox(const Credentials& credentials, CryptoCache& cache,
                           outbox::Outbox& outbox)
    : credentials_(credentials),
      cache_(cache),
      outbox_(outbox),
      inbox_([this](const Values& message, const Values& metadata) { call(message, metadata); }),
      filter_([this](const Values& message, const Values& metadata) {
        return filter(message, metadata);
      }),
      signingKey_(credentials.privateSigningKey()) {}

Handshakebox::~Handshakebox() = default;

bool Handshakebox::filter(const Values& message, const Values&) const {
  std::string action;
  return message.getString(ACTION, action, "") && (action == HS1 || action == HS2);
}

void Handshakebox::call(const Values& message, const Values& metadata) {
  if (closed_) return;
  if (!message.containsKey(VERSION)) {
    logDrop("Missing handshake protocol version in handshake.");
    return;
  }
  std::string version;
  if (!message.getString(VERSION, version, "") || version != VERSION_NUMBER) {
    logDrop("Mismatch in handshake protocol version (received handshake using protocol " +
            util::printableField(message[VERSION]) + ", expected " + VERSION_NUMBER + ").");
    return;
  }
  try {
    if (message.getString(ACTION) == HS1) {
      handleHS1(message, metadata);
    } else {
      handleHS2(message, metadata);
    }
  } catch (const MalformedHandshakeException& e) {
    logDrop("Dropped malformed handshake. (" + util::printableError(e) + ")");
  } catch (const std::exception& e) {
    logDrop("Could not fetch certificate. (" + util::printableError(e) + ")");
  }
}

std::string Handshakebox::senderOf(const Values& metadata) {
  std::string from;
  if (!metadata.getString(outbox::Outbox::KEY_FROM, from, "") || !outbox::Util::isUID(from)) {
    throw MalformedHandshakeException("The handshake names no valid sender.");
  }
  return from;
}

void Handshakebox::sign(Values& message) const {
  message[SIGNATURE] = HandshakeSigner::sign(message, signingKey_);
}

Handshakebox::FreshPair Handshakebox::makePair() {
  FreshPair fresh;
  fresh.pair = KeyAgreement::generateKeyPair(fresh.decoded);
  return fresh;
}

Handshakebox::FreshPair Handshakebox::takePair() {
  {
    MutexLock guard(spareLock_);
    if (spare_) {
      FreshPair taken = std::move(*spare_);
      spare_.reset();
      return taken;
    }
  }
  return makePair();
}

void Handshakebox::prepareNextPair() noexcept {
  try {
    {
      MutexLock guard(spareLock_);
      if (spare_) return;
    }
    // Made outside the lock, so a handshake that starts meanwhile makes its
    // own instead of waiting; of two made at once, one is kept.
    FreshPair fresh = makePair();
    MutexLock guard(spareLock_);
    if (!spare_) spare_.emplace(std::move(fresh));
  } catch (const std::exception& e) {
    Log::log(LOG_LEVEL_WARN, LOG_CONTEXT_LOCAL,
             std::string("Could not prepare an ephemeral key pair. (") + e.what() + ")");
  } catch (...) {
    Log::log(LOG_LEVEL_WARN, LOG_CONTEXT_LOCAL, "Could not prepare an ephemeral key pair.");
  }
}

Values Handshakebox::generateHS1(const std::string& uid, int validity) {
  if (validity < 0 || validity > EphemeralSymKey::MAX_VALIDITY) {
    throw IllegalArgumentException("Key validity must be between 0 and " +
                                   std::to_string(EphemeralSymKey::MAX_VALIDITY) + ".");
  }
  FreshPair fresh = takePair();
  const KeyPair& pair = fresh.pair;
  const std::string keyID = cache_.addEphemeralKeyPairUnderNewKeyID(
      uid, EphemeralKeyPair(pair, validity, std::move(fresh.decoded), uid),
      [] { return util::random::generateString(KEY_ID_LENGTH, KEY_ID_ALPHABET); });
  Values hs1;
  hs1[ACTION] = HS1;
  hs1[VERSION] = VERSION_NUMBER;
  hs1[KEY_ID] = keyID;
  hs1[EC_KEY] = util::base64::encode(pair.getPublicKey());
  hs1[KEY_VALIDITY] = std::to_string(validity);
  try {
    sign(hs1);
  } catch (...) {
    cache_.removeEphemeralKeyPair(keyID);
    throw;
  }
  return hs1;
}

Values Handshakebox::generateHS2(const Values& hs1, const Values& metadata) {
  return answerHS1(hs1, HandshakeFields::read(hs1), metadata);
}

Values Handshakebox::answerHS1(const Values&, const HandshakeFields& fields,
                               const Values& metadata) {
  const std::string peer = senderOf(metadata);
  // The responder's ephemeral private key serves this one agreement only.
  const FreshPair fresh = takePair();
  const KeyPair& pair = fresh.pair;
  // A key this side agreed as responder is confirmed by the initiator's
  // first payload; one with itself needs no confirming.
  negotiateAndStore(*fields.peerKey, *fresh.decoded, fields.keyID, peer, fields.validity,
                    peer == credentials_.uid());
  Values hs2;
  hs2[ACTION] = HS2;
  hs2[VERSION] = VERSION_NUMBER;
  hs2[KEY_ID] = fields.keyID;
  hs2[EC_KEY] = util::base64::encode(pair.getPublicKey());
  hs2[KEY_VALIDITY] = fields.validityText;
  sign(hs2);
  return hs2;
}

Certificate Handshakebox::getCertificate(const Values&, const Values& metadata) {
  return cache_.getCertificate(senderOf(metadata));
}

bool Handshakebox::verified(const Values& message, const Values& metadata) {
  if (HandshakeSigner::verify(message, getCertificate(message, metadata))) return true;
  logDrop("Could not verify signature in handshake.");
  return false;
}

void Handshakebox::handleHS1(const Values& hs1, const Values& metadata) {
  const std::string peer = senderOf(metadata);
  const HandshakeFields fields = HandshakeFields::read(hs1);
  // Before any RSA work: a key ID is answered once. A repeat is a replay
  // (or a copy the message service delivered again); answering it would
  // agree a key the initiator no longer holds.
  const auto repeated = [&] {
    logDrop("Handshake " + fields.keyID + " from " + util::senderForLog(peer) +
            " was answered before; the repeat is ignored.");
  };
  if (answered_.contains(peer, fields.keyID) || cache_.hasEphemeralSymKey(peer, fields.keyID)) {
    repeated();
    return;
  }
  if (!verified(hs1, metadata)) return;
  // The insert decides between copies handled at the same time.
  if (!answered_.insert(peer, fields.keyID)) {
    repeated();
    return;
  }
  const Values hs2 = answerHS1(hs1, fields, metadata);
  outbox_.put(peer, hs2, Values(), outbox::Inbox::NO_INBOX);
  prepareNextPair();
}

void Handshakebox::handleHS2(const Values& hs2, const Values& metadata) {
  const std::string peer = senderOf(metadata);
  const HandshakeFields fields = HandshakeFields::read(hs2);
  // Before the signature is checked: an answer nobody here waits for costs
  // no RSA work.
  if (!cache_.hasEphemeralKeyPair(fields.keyID)) {
    // An answer repeated, or to a handshake this identity did not start.
    Log::log(LOG_LEVEL_DEBUG, LOG_CONTEXT_COMMUNICATION,
             "Handshake answer without a pending handshake ignored.");
    return;
  }
  const EphemeralKeyPair pending = cache_.getEphemeralKeyPair(fields.keyID);
  if (pending.peer() != peer) {
    // Key IDs are short and travel in the clear: only the identity the HS1
    // went to may complete it, or anyone could spoil a handshake in flight.
    logDrop("Handshake answer from " + util::senderForLog(peer) +
            " to a handshake with another identity ignored.");
    return;
  }
  if (!verified(hs2, metadata)) return;
  if (pending.validFor() != fields.validity) {
    logDrop("Different validity for ephemeral key pairs. (" + std::to_string(pending.validFor()) +
            " vs. " + std::to_string(fields.validity) + ")");
    return;
  }
  // Not through the DER form of doKeyAgreement, which keeps recently used
  // keys: an ephemeral private key must not outlive its agreement.
  negotiateAndStore(*fields.peerKey, pending.privateKey(), fields.keyID, peer, fields.validity);
  // Done with: dropping the ephemeral private key now keeps the session's
  // secret from being derived again, and a replayed HS2 cannot store an
  // exhausted key afresh.
  cache_.removeEphemeralKeyPair(fields.keyID);
}

void Handshakebox::negotiateAndStore(const KeyAgreement::PublicKey& peerPublicKey,
                                     const KeyAgreement::PrivateKey& ownPrivateKey,
                                     const std::string& keyID, const std::string& peer,
                                     const int& validity, bool confirmed) {
  if (cache_.hasEphemeralSymKey(peer, keyID)) return;
  const util::SecretText secret(KeyAgreement::doKeyAgreement(peerPublicKey, ownPrivateKey));
  cache_.putEphemeralSymKeyIfAbsent(
      peer, EphemeralSymKey(secret.get(), validity, keyID, credentials_.uid()), confirmed);
}

}  // namespace orvex::cryptobox
