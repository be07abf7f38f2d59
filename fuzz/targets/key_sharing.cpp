// Key-sharing records as the Kit receives them from peers: the key sharer's
// filter and inbox ("ACCESS_REQ" and "ACCESS_RESP", the latter read by
// SignedResponse::fromMessageStructure and checked with the giver's
// signature). The session layer is replaced by an in-memory peer link with
// fixed identities: this user's signing key, and one peer whose signature
// verifies (data/handshake_*). Each input gets a fresh key cache holding one
// own key in namespace "chat" (ID 01..08) and one received key (ID 09..10).
//
// Input: one byte of flags, then the payload's JSON text:
//   bit 0  signed: "SIGNATURE" is replaced by the peer's valid signature
//          over the answer's data string (when KEY_ID, SENDER and KEY are
//          texts), so that fuzzed answers get past the signature check;
//   bit 1  the metadata's sender is a stranger, not the peer;
//   bit 2  key relay is enabled (received keys may be passed on);
//   bit 3  the metadata's recipient is someone else.
//
// Invariants: nothing escapes the inbox; an answer goes only to the
// authenticated sender, only for a key held here, only when the whitelist
// admitted that sender for the key's namespace, and carries the held key;
// a key is stored only from an answer of its authenticated giver whose
// signature verifies, under an ID that held no key before; held keys never
// change.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "kova/constants.h"
#include "kova/key_sharer.h"
#include "kova/kit_configuration.h"
#include "kova/peer_link.h"
#include "kova/response.h"
#include "kova/signed_response.h"
#include "kova/sym_key_cache.h"
#include "orvex/exception.h"
#include "orvex/text.h"
#include "orvex/values.h"
#include "orvex/whitelist.h"
#include "pki/certificate.h"
#include "pki/sign_util.h"

namespace {

using orvex::Values;
using orvex::cryptobox::SignUtil;
using namespace orvex::kova;

// Must match make_corpus.cpp.
const std::string OWN_UID = "~0000000000000000000000000000000000000a11";
const std::string PEER_UID = "~0000000000000000000000000000000000000b0b";
const std::string STRANGER_UID = "~00000000000000000000000000000000000000cc";
const std::string OWN_KEY_ID = "AQIDBAUGBwg=";       // 01..08
const std::string RECEIVED_KEY_ID = "CQoLDA0ODxA=";  // 09..10

std::string bytesFrom(int first, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out.push_back(static_cast<char>(first + i));
  return out;
}

struct Keys {
  SignUtil::PrivateKey own;
  SignUtil::PrivateKey peer;
  SignUtil::PublicKey peerPublic;
};

const Keys& keys() {
  static const std::unique_ptr<Keys> fixed(new Keys{
      SignUtil::PrivateKey(kova_fuzz::readFile(kova_fuzz::dataFile("handshake_own_key.der"))),
      SignUtil::PrivateKey(kova_fuzz::readFile(kova_fuzz::dataFile("handshake_peer_key.der"))),
      SignUtil::PublicKey(orvex::cryptobox::Certificate(
                              kova_fuzz::readFile(kova_fuzz::dataFile("handshake_peer.der")))
                              .getPublicKey())});
  return *fixed;
}

std::string signBase64(const std::string& base64Data, const SignUtil::PrivateKey& key) {
  return orvex::util::base64::encode(
      SignUtil::signData(orvex::util::base64::decode(base64Data), key));
}

// The session layer as the key sharer sees it: what is sent is recorded.
class MemoryPeer : public PeerLink {
 public:
  struct Sent {
    std::string to;
    Values payload;
  };

  const std::string& uid() const override { return OWN_UID; }
  void attachInbox(const orvex::outbox::Inbox& inbox,
                   const orvex::outbox::Filter& filter) override {
    inbox_ = inbox;
    filter_ = filter;
  }
  void removeInbox(const orvex::outbox::Inbox&, const orvex::outbox::Filter&) override {}
  void send(const std::string& to, const Values& payload, const ErrorHandler&) override {
    sent.push_back({to, payload});
  }
  std::string sign(const std::string& data) const override { return signBase64(data, keys().own); }
  bool verify(const std::string& data, const std::string& signature,
              const std::string& uid) const override {
    if (uid != PEER_UID) throw orvex::Exception("Could not fetch certificate from KDS.");
    return SignUtil::verifySignature(orvex::util::base64::decode(data),
                                     orvex::util::base64::decode(signature), keys().peerPublic);
  }
  void start() override {}
  void close() override {}

  // Delivers as the session layer does: the filter first, then the inbox.
  void deliver(const Values& payload, const Values& metadata) {
    if (filter_(payload, metadata)) inbox_(payload, metadata);
  }

  std::vector<Sent> sent;

 private:
  orvex::outbox::Inbox inbox_;
  orvex::outbox::Filter filter_;
};

std::string keyBytes(SymKeyCache& cache, const std::string& keyID) {
  const std::optional<SymKey> key = cache.findKey(keyID);
  kova_fuzz::check(key.has_value(), "held keys stay held");
  return key->key();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kova_fuzz::quietLog();
  kova_fuzz::Reader input(data, size);
  const std::uint8_t flags = input.byte();
  Values payload;
  try {
    payload = orvex::util::json::decode(input.rest());
  } catch (const orvex::Exception&) {
    return 0;
  }
  if (!payload.isObject()) return 0;

  if (flags & 1) {
    std::string keyID, sender, key;
    if (payload.getString(Constants::KEY_ID, keyID, "") &&
        payload.getString(Constants::SENDER, sender, "") &&
        payload.getString(Constants::KEY, key, "")) {
      const Response response(keyID, sender, key);
      payload[Constants::SIGNATURE] =
          signBase64(orvex::util::base64::encode(response.getDataString()), keys().peer);
    }
  }
  const std::string from = (flags & 2) ? STRANGER_UID : PEER_UID;
  Values metadata;
  metadata["from"] = from;
  metadata["to"] = (flags & 8) ? STRANGER_UID : OWN_UID;

  SymKeyCache cache;
  SymKeyCache::Snapshot held;
  held.localKeys.push_back(
      {SymKey(OWN_KEY_ID, orvex::util::base64::encode(bytesFrom(0, 32))), OWN_KEY_ID, "chat", std::nullopt, std::nullopt});
  held.externalKeys.emplace_back(
      RECEIVED_KEY_ID, SymKey(RECEIVED_KEY_ID, orvex::util::base64::encode(bytesFrom(32, 32))));
  cache.restore(held);
  const std::string ownKey = keyBytes(cache, OWN_KEY_ID);
  const std::string receivedKey = keyBytes(cache, RECEIVED_KEY_ID);

  orvex::PropertyStore settings;
  settings.set(KEY_RELAY_ENABLED, (flags & 4) ? "true" : "false");
  struct Question {
    std::string uid, ns, keyID;
    bool admitted;
  };
  std::vector<Question> questions;
  std::vector<std::pair<std::string, std::string>> stored;  // key ID, giver
  MemoryPeer peer;
  {
    KeySharer sharer(
        peer, cache,
        Whitelist(
            [&questions](const std::string& uid, const std::string& ns, const std::string& keyID) {
              // The peer may have keys of "chat" and received keys; the
              // stranger's questions make the policy fail, which must refuse.
              if (uid == STRANGER_UID) throw std::runtime_error("policy failed");
              const bool admitted = uid == PEER_UID && (ns == "chat" || ns.empty());
              questions.push_back({uid, ns, keyID, admitted});
              return admitted;
            }),
        settings, [](const std::function<void()>& task) { task(); },
        [&stored](const std::string& keyID, const std::string& giver) {
          stored.emplace_back(keyID, giver);
        });
    peer.deliver(payload, metadata);
  }

  kova_fuzz::check(keyBytes(cache, OWN_KEY_ID) == ownKey, "the own key never changes");
  kova_fuzz::check(keyBytes(cache, RECEIVED_KEY_ID) == receivedKey,
                   "a received key is never replaced");
  for (const MemoryPeer::Sent& sent : peer.sent) {
    kova_fuzz::check(sent.to == from, "answers go to the authenticated sender");
    if (sent.payload.getString(Constants::ACTION) == Constants::ACCESS_REFUSED) {
      const std::string keyID = sent.payload.getString(Constants::KEY_ID);
      bool refused = from == STRANGER_UID;  // the policy threw for the stranger
      for (const Question& q : questions) {
        refused = refused || (!q.admitted && q.uid == sent.to && q.keyID == keyID);
      }
      kova_fuzz::check(refused, "a refusal follows the whitelist's no");
      kova_fuzz::check(keyID == OWN_KEY_ID || ((flags & 4) && keyID == RECEIVED_KEY_ID),
                       "only held keys are refused; others get no answer");
      kova_fuzz::check(sent.payload.getString(Constants::SENDER) == OWN_UID,
                       "refusals name this user");
      continue;
    }
    const SignedResponse answer = SignedResponse::fromMessageStructure(sent.payload);
    bool admitted = false;
    for (const Question& q : questions) {
      admitted = admitted || (q.admitted && q.uid == sent.to && q.keyID == answer.keyID());
    }
    kova_fuzz::check(admitted, "an answer follows the whitelist's yes");
    kova_fuzz::check(
        answer.keyID() == OWN_KEY_ID || ((flags & 4) && answer.keyID() == RECEIVED_KEY_ID),
        "only shareable keys are answered");
    kova_fuzz::check(answer.sender() == OWN_UID, "answers name this user");
    kova_fuzz::check(
        orvex::util::base64::decode(answer.base64Key()) == keyBytes(cache, answer.keyID()),
        "an answer carries the held key");
  }
  for (const auto& [keyID, giver] : stored) {
    kova_fuzz::check(keyID != OWN_KEY_ID, "nobody gives this user its own key");
    kova_fuzz::check(from == PEER_UID && giver == PEER_UID, "keys come only from a verified giver");
    kova_fuzz::check(payload.getString(Constants::KEY_ID) == keyID, "the answer's key is stored");
    bool found = false;
    for (const SymKeyCache::ReceivedKey& candidate : cache.candidatesFor(keyID, giver)) {
      found = found || (candidate.giver == giver &&
                      candidate.key.key() ==
                          orvex::util::base64::decode(payload.getString(Constants::KEY)));
    }
    kova_fuzz::check(found, "the stored key is the answer's, under its giver");
  }
  return 0;
}
