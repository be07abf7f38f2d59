#include "kova/key_sharer.h"

#include <algorithm>

#include "kova/constants.h"
#include "kova/kit_configuration.h"
#include "kova/response_signer.h"
#include "kova/response_verifier.h"
#include "kova/sym_key.h"
#include "orvex/log.h"
#include "orvex/text.h"

namespace orvex::kova {
namespace {

// Metadata members the session layer delivers with a payload.
const std::string FROM = "from";
const std::string TO = "to";

std::string notInCache(const std::string& keyID) {
  return "Key: " + keyID + " does not exist in cache";
}

std::string forbidden(const std::string& keyID) {
  return "Whitelist forbids sharing of key: " + keyID + ".";
}

std::string stringOr(const Values& values, const std::string& key) {
  return values.containsString(key) ? values.getString(key) : std::string();
}

void logDrop(const std::string& what) { Log::log(LOG_LEVEL_WARN, LOG_CONTEXT_COMMUNICATION, what); }

void logSendFailure(const Exception& e) {
  Log::log(LOG_LEVEL_WARN, LOG_CONTEXT_COMMUNICATION,
           std::string("Key sharing message could not be sent. (") + e.what() + ")");
}

}  // namespace

KeySharer::KeySharer(PeerLink& peer, SymKeyCache& cache, const Whitelist& whitelist,
                     const PropertyStore& configuration, Post post, KeyStored keyStored,
                     KeyRefused keyRefused, PostAfter postAfter)
    : peer_(peer),
      cache_(cache),
      whitelist_(whitelist),
      keyRelayEnabled_(static_cast<bool>(configuration[KEY_RELAY_ENABLED])),
      post_(std::move(post)),
      keyStored_(std::move(keyStored)),
      keyRefused_(std::move(keyRefused)),
      postAfter_(std::move(postAfter)),
      inbox_([this](const Values& payload, const Values& options) { onMessage(payload, options); }),
      filter_([this](const Values& payload, const Values& options) {
        return filterMessage(payload, options);
      }) {
  peer_.attachInbox(inbox_, filter_);
  // Runs with the cache's lock held: it only queues the work (this lock is
  // never held while the cache is called, so the order cannot invert).
  cache_.setKeyMade([this](const std::string& ns, const std::string& keyID) {
    if (closed_ || !post_) return;
    {
      MutexLock guard(lock_);
      if (readers_.count(ns) == 0) return;
    }
    giveAhead(ns, keyID, std::nullopt);
  });
}

KeySharer::~KeySharer() {
  cache_.setKeyMade(nullptr);
  try {
    peer_.removeInbox(inbox_, filter_);
  } catch (const std::exception& e) {
    Log::log(LOG_LEVEL_WARN, LOG_CONTEXT_LOCAL,
             std::string("Key sharer could not detach its inbox. (") + e.what() + ")");
  }
}

void KeySharer::requestKey(const std::string& keyID, const std::string& uid) {
  {
    // The answer counts as asked for (see handleResponse).
    MutexLock guard(lock_);
    outstanding_.emplace(Pair(keyID, uid), Request{});
  }
  sendRequest(keyID, uid, std::nullopt);
}

std::shared_ptr<Redelivery> KeySharer::deliver(const std::string& to, const Values& payload,
                                               std::string what, Deadline deadline,
                                               std::function<bool()> wanted,
                                               std::function<void()> abandoned) {
  if (!postAfter_) {
    peer_.send(to, payload, logSendFailure);
    return nullptr;
  }
  Redelivery::Parameters parameters;
  parameters.peer = &peer_;
  parameters.postAfter = postAfter_;
  parameters.to = to;
  parameters.payload = payload;
  parameters.what = std::move(what);
  parameters.deadline = deadline;
  parameters.wanted = [this, wanted = std::move(wanted)] {
    return !closed_ && (!wanted || wanted());
  };
  parameters.abandoned = std::move(abandoned);
  return Redelivery::start(std::move(parameters));
}

void KeySharer::sendRequest(const std::string& keyID, const std::string& uid, Deadline deadline) {
  Values request;
  request[Constants::ACTION] = Constants::ACCESS_REQ;
  request[Constants::VERSION] = Constants::VERSION_VAL;
  request[Constants::KEY_ID] = keyID;
  request[Constants::SENDER] = peer_.uid();
  const Pair pair(keyID, uid);
  // Sent again only while the request is outstanding: an answer or refusal
  // ends it, and so does the end of the wait.
  std::shared_ptr<Redelivery> delivery = deliver(
      uid, request, "Key request for key " + keyID + " to " + uid, deadline,
      [this, pair] {
        MutexLock guard(lock_);
        return outstanding_.count(pair) != 0;
      },
      nullptr);
  MutexLock guard(lock_);
  const auto it = outstanding_.find(pair);
  if (it != outstanding_.end()) it->second.delivery = std::move(delivery);
}

std::string KeySharer::requestRefusal(const std::string& keyID, const std::string& uid) {
  std::shared_ptr<Redelivery> delivery;
  {
    MutexLock guard(lock_);
    const auto it = outstanding_.find(Pair(keyID, uid));
    if (it == outstanding_.end()) return {};
    delivery = it->second.delivery;
  }
  return delivery ? delivery->refusal() : std::string();
}

void KeySharer::close() { closed_ = true; }

void KeySharer::forgetNamespace(const std::string& ns) {
  MutexLock guard(lock_);
  readers_.erase(ns);
}

void KeySharer::forgetKeys(const std::vector<std::string>& keyIDs) {
  if (keyIDs.empty()) return;
  const std::set<std::string> dropped(keyIDs.begin(), keyIDs.end());
  MutexLock guard(lock_);
  for (auto ns = readers_.begin(); ns != readers_.end();) {
    std::erase_if(ns->second, [&](const auto& reader) { return dropped.count(reader.second) != 0; });
    ns = ns->second.empty() ? readers_.erase(ns) : std::next(ns);
  }
}

std::vector<std::string> KeySharer::readersOf(const std::string& ns) {
  MutexLock guard(lock_);
  std::vector<std::string> out;
  const auto found = readers_.find(ns);
  if (found == readers_.end()) return out;
  for (const auto& reader : found->second) out.push_back(reader.first);
  return out;
}

void KeySharer::noteReader(const std::string& keyID, const std::string& reader) {
  if (!cache_.hasLocalKey(keyID)) return;  // a relayed key: its owner pre-shares
  std::string ns;
  try {
    ns = cache_.getNamespace(keyID);
  } catch (const Exception&) {
    return;  // dropped meanwhile
  }
  {
    MutexLock guard(lock_);
    std::map<std::string, std::string>& readers = readers_[ns];
    if (readers.size() >= MAX_READERS_PER_NAMESPACE && readers.count(reader) == 0) return;
    readers[reader] = keyID;
  }
  // The key after the one fetched is made now and given ahead (told by the
  // cache); one made before for other readers goes to this one too.
  const auto next = cache_.prepareNextKey(ns);
  if (!next || next->second || !post_) return;
  const std::string nextKeyID = next->first;
  giveAhead(ns, nextKeyID, reader);
}

void KeySharer::giveAhead(const std::string& ns, const std::string& keyID,
                          const std::optional<std::string>& only) {
  auto give = [this, ns, keyID, only] { preShare(ns, keyID, only); };
  // A moment later rather than at once: a key is made ahead while a reader
  // waits for the answer to its request, and the next key's delivery (its
  // signature here, the relay's work, the reader's check) would take the
  // cores the answer needs. The next key is used a key's life later at the
  // earliest.
  if (postAfter_) {
    postAfter_(NEXT_KEY_DELAY, std::move(give));
  } else {
    post_(std::move(give));
  }
}

void KeySharer::preShare(const std::string& ns, const std::string& keyID,
                         const std::optional<std::string>& only) {
  std::map<std::string, std::string> readers;
  {
    MutexLock guard(lock_);
    const auto found = readers_.find(ns);
    if (found == readers_.end()) return;
    for (const auto& reader : found->second) {
      if (!only || reader.first == *only) readers.insert(reader);
    }
  }
  auto forget = [this, &ns](const std::string& reader, const std::string& fetched) {
    MutexLock guard(lock_);
    const auto found = readers_.find(ns);
    if (found == readers_.end()) return;
    const auto entry = found->second.find(reader);
    if (entry != found->second.end() && entry->second == fetched) found->second.erase(entry);
    if (found->second.empty()) readers_.erase(found);
  };
  std::optional<SignedResponse> answer;
  for (const auto& [reader, fetched] : readers) {
    if (closed_) return;
    // A reader is remembered as long as the key it fetched is kept.
    if (!cache_.hasLocalKey(fetched) || cache_.expired(fetched)) {
      forget(reader, fetched);
      continue;
    }
    // Asked again for this key, as a request would be: a reader taken off
    // the whitelist gets nothing, and is not asked about again.
    const Verdict verdict = judge(keyID, reader);
    if (verdict == Verdict::NOT_HELD) return;  // the namespace went meanwhile
    if (verdict == Verdict::REFUSED) {
      forget(reader, fetched);
      continue;
    }
    // Not counted as the reply to a request: a reader asks for a key only
    // when it did not get this one or could not keep it (its unasked keys
    // are bounded), and then it must be answered.
    try {
      // The answer names no recipient: one signature serves every reader.
      if (!answer) answer = signedAnswer(keyID);
      deliver(reader, *answer, "Key " + keyID + " for " + reader + " ahead of its use",
              std::chrono::steady_clock::now() + REPLY_MEMORY, nullptr, nullptr);
    } catch (const std::exception& e) {
      Log::log(LOG_LEVEL_WARN, LOG_CONTEXT_COMMUNICATION,
               std::string("Key could not be shared ahead of its use. (") + e.what() + ")");
    }
  }
}

bool KeySharer::requestKeyOnce(const std::string& keyID, const std::string& uid,
                               Deadline deadline) {
  const Pair pair(keyID, uid);
  {
    MutexLock guard(lock_);
    const auto now = std::chrono::steady_clock::now();
    // Requests whose time ran out no longer hold anyone back.
    std::erase_if(outstanding_, [&](const auto& entry) {
      return entry.second.deadline && *entry.second.deadline <= now;
    });
    const auto [it, fresh] = outstanding_.emplace(pair, Request{deadline, nullptr});
    if (!fresh) {
      // A later wait keeps the request (and its retries) alive longer.
      Deadline& held = it->second.deadline;
      if (held && (!deadline || *deadline > *held)) held = deadline;
      return false;
    }
  }
  try {
    sendRequest(keyID, uid, deadline);
  } catch (...) {
    MutexLock guard(lock_);
    outstanding_.erase(pair);
    throw;
  }
  return true;
}

bool KeySharer::forgetRequest(const std::string& keyID, const std::string& holder) {
  MutexLock guard(lock_);
  return outstanding_.erase(Pair(keyID, holder)) != 0;
}

KeySharer::Verdict KeySharer::judge(const std::string& keyID, const std::string& uid) {
  const bool local = cache_.hasLocalKey(keyID);
  // Only vouched received keys are passed on: never one planted unasked.
  const bool shareable = local || (keyRelayEnabled_ && cache_.findKey(keyID).has_value());
  // A key past its retention is not handed out, even before the Kit's next
  // sweep drops it: readers keep replay windows only so long.
  if (!shareable || cache_.expired(keyID)) return Verdict::NOT_HELD;
  // The same user on another device holds the same identity: its keys are
  // its own.
  if (uid == peer_.uid()) return Verdict::SHARE;
  const std::string ns = local ? cache_.getNamespace(keyID) : std::string();
  bool allowed = false;
  try {
    allowed = whitelist_.allowedForKey(uid, ns, keyID);
  } catch (...) {
    // The application's policy failed to say yes.
    allowed = false;
  }
  return allowed ? Verdict::SHARE : Verdict::REFUSED;
}

void KeySharer::verifyRequest(const std::string& keyID, const std::string& uid) {
  switch (judge(keyID, uid)) {
    case Verdict::SHARE:
      return;
    case Verdict::NOT_HELD:
      throw KeySharingException(notInCache(keyID));
    case Verdict::REFUSED:
      throw KeySharingException(forbidden(keyID));
  }
}

std::string KeySharer::refusalData(const std::string& keyID, const std::string& holder,
                                   const std::string& requester) {
  return Constants::ACCESS_REFUSED + Constants::VERSION_VAL + keyID + holder + requester;
}

bool KeySharer::mayReply(const std::string& keyID, const std::string& requester) {
  const Pair pair(keyID, requester);
  MutexLock guard(lock_);
  const auto now = std::chrono::steady_clock::now();
  const auto sent = replied_.find(pair);
  if (sent != replied_.end() && now - sent->second < REPLY_MEMORY) return false;
  if (replied_.size() >= MAX_REPLIES_REMEMBERED) {
    std::erase_if(replied_, [&](const auto& entry) { return now - entry.second >= REPLY_MEMORY; });
    // Still full of recent replies: reply to nothing more until some age.
    if (replied_.size() >= MAX_REPLIES_REMEMBERED) return false;
  }
  replied_[pair] = now;
  return true;
}

void KeySharer::refuse(const std::string& keyID, const std::string& requester) {
  if (!mayReply(keyID, requester)) return;
  try {
    post_([this, keyID, requester] {
      try {
        Values refusal;
        refusal[Constants::ACTION] = Constants::ACCESS_REFUSED;
        refusal[Constants::VERSION] = Constants::VERSION_VAL;
        refusal[Constants::KEY_ID] = keyID;
        refusal[Constants::SENDER] = peer_.uid();
        refusal[Constants::SIGNATURE] = peer_.sign(
            orvex::util::base64::encode(refusalData(keyID, peer_.uid(), requester)));
        reply(keyID, requester, refusal, "Key refusal of key " + keyID + " to " + requester);
      } catch (const std::exception& e) {
        Log::log(LOG_LEVEL_WARN, LOG_CONTEXT_COMMUNICATION,
                 std::string("Key refusal could not be sent. (") + e.what() + ")");
      }
    });
  } catch (const std::exception& e) {
    Log::log(LOG_LEVEL_WARN, LOG_CONTEXT_COMMUNICATION,
             std::string("Key refusal could not be sent. (") + e.what() + ")");
  }
}

SignedResponse KeySharer::signedAnswer(const std::string& keyID) {
  const std::optional<SymKey> key = cache_.findKey(keyID);
  if (!key) throw KeySharingException(notInCache(keyID));
  const Response response(keyID, peer_.uid(), orvex::util::base64::encode(key->key()));
  return ResponseSigner([this](const std::string& data) { return peer_.sign(data); })
      .sign(response);
}

void KeySharer::handleRequest(const std::string& keyID, const std::string& uid) {
  reply(keyID, uid, signedAnswer(keyID), "Key " + keyID + " for " + uid);
}

void KeySharer::reply(const std::string& keyID, const std::string& requester,
                      const Values& payload, const std::string& what) {
  const Pair pair(keyID, requester);
  // Past REPLY_MEMORY a repeated request is answered anew anyway.
  deliver(requester, payload, what, std::chrono::steady_clock::now() + REPLY_MEMORY, nullptr,
          [this, pair] {
            // Never delivered: the requester's next request gets a reply.
            MutexLock guard(lock_);
            replied_.erase(pair);
          });
}

bool KeySharer::filterMessage(const Values& payload, const Values& options) const {
  if (stringOr(payload, Constants::VERSION) != Constants::VERSION_VAL) return false;
  const std::string action = stringOr(payload, Constants::ACTION);
  if (action != Constants::ACCESS_REQ && action != Constants::ACCESS_RESP &&
      action != Constants::ACCESS_REFUSED) {
    return false;
  }
  return options.containsString(TO) && options.getString(TO) == peer_.uid();
}

void KeySharer::onMessage(const Values& payload, const Values& options) {
  const std::string action = stringOr(payload, Constants::ACTION);
  try {
    if (action == Constants::ACCESS_REQ) {
      onRequest(payload, options);
    } else if (action == Constants::ACCESS_RESP) {
      onResponse(payload, options);
    } else if (action == Constants::ACCESS_REFUSED) {
      onRefusal(payload, options);
    }
  } catch (const std::exception& e) {
    // A record from a peer must never end the delivery thread.
    logDrop("Dropping key sharing message. (" + std::string(e.what()) + ")");
  }
}

void KeySharer::onRequest(const Values& payload, const Values& options) {
  if (!payload.containsString(Constants::KEY_ID) || !payload.containsString(Constants::SENDER)) {
    return;
  }
  const std::string keyID = payload.getString(Constants::KEY_ID);
  const std::string requester = payload.getString(Constants::SENDER);
  // The whitelist judges the user the session layer authenticated, so a
  // request naming someone else is nobody's request.
  if (requester != stringOr(options, FROM)) {
    logDrop("Ignoring key request whose sender is not the user who sent it.");
    return;
  }
  try {
    SymKey::checkKeyID(keyID);
  } catch (const Exception&) {
    return;
  }
  switch (judge(keyID, requester)) {
    case Verdict::SHARE:
      break;
    case Verdict::NOT_HELD:
      // No answer, so a requester cannot probe which keys exist.
      return;
    case Verdict::REFUSED:
      // The requester asked because this user sent it a message under the
      // key: saying no tells it nothing new, and spares it a long wait.
      refuse(keyID, requester);
      return;
  }
  const Pair pair(keyID, requester);
  if (!mayReply(keyID, requester)) {
    Log::log(LOG_LEVEL_DEBUG, LOG_CONTEXT_COMMUNICATION,
             "Key " + keyID + " was given to " + requester + " moments ago: not again yet.");
    return;
  }
  {
    MutexLock guard(lock_);
    if (!answering_.insert(pair).second) return;
  }
  auto done = [this, pair] {
    MutexLock guard(lock_);
    answering_.erase(pair);
  };
  try {
    post_([this, pair, done] {
      try {
        handleRequest(pair.first, pair.second);
      } catch (const std::exception& e) {
        Log::log(LOG_LEVEL_WARN, LOG_CONTEXT_COMMUNICATION,
                 std::string("Key request could not be answered. (") + e.what() + ")");
      }
      done();
    });
  } catch (const std::exception& e) {
    done();
    Log::log(LOG_LEVEL_WARN, LOG_CONTEXT_COMMUNICATION,
             std::string("Key request could not be answered. (") + e.what() + ")");
    return;
  }
  // After the answer is queued, so that the next key, given now, follows it.
  noteReader(keyID, requester);
}

void KeySharer::onResponse(const Values& payload, const Values& options) {
  std::optional<SignedResponse> response;
  try {
    response = SignedResponse::fromMessageStructure(payload);
  } catch (const Exception& e) {
    logDrop(std::string("Dropping malformed key response. (") + e.what() + ")");
    return;
  }
  if (response->sender() != stringOr(options, FROM)) {
    logDrop("Dropping key response whose sender is not the user who sent it.");
    return;
  }
  if (!verifyResponse(*response)) {
    logDrop("Dropping key response whose signature could not be verified.");
    return;
  }
  handleResponse(*response);
}

void KeySharer::onRefusal(const Values& payload, const Values& options) {
  std::string keyID;
  std::string holder;
  std::string signature;
  if (!payload.getString(Constants::KEY_ID, keyID, "") ||
      !payload.getString(Constants::SENDER, holder, "") ||
      !payload.getString(Constants::SIGNATURE, signature, "")) {
    logDrop("Dropping malformed key refusal.");
    return;
  }
  if (holder != stringOr(options, FROM)) {
    logDrop("Dropping key refusal whose sender is not the user who sent it.");
    return;
  }
  bool verified = false;
  try {
    SymKey::checkKeyID(keyID);
    verified = peer_.verify(orvex::util::base64::encode(refusalData(keyID, holder, peer_.uid())),
                            signature, holder);
  } catch (...) {
    verified = false;
  }
  if (!verified) {
    logDrop("Dropping key refusal whose signature could not be verified.");
    return;
  }
  // Only the user asked can refuse, and only what it was asked.
  if (!forgetRequest(keyID, holder)) return;
  Log::log(LOG_LEVEL_DEBUG, LOG_CONTEXT_COMMUNICATION,
           holder + " refused to give key " + keyID + ".");
  if (keyRefused_) keyRefused_(keyID, holder);
}

bool KeySharer::verifyResponse(const SignedResponse& response) const {
  try {
    return ResponseVerifier(
               [this](const std::string& data, const std::string& signature,
                      const std::string& uid) { return peer_.verify(data, signature, uid); })
        .verify(response);
  } catch (...) {
    return false;
  }
}

void KeySharer::handleResponse(const SignedResponse& response) {
  const std::string& keyID = response.keyID();
  const std::string& giver = response.sender();
  // Only the user asked may satisfy a request; a request it refused or
  // that could not be sent was asked all the same.
  const bool asked = forgetRequest(keyID, giver) || cache_.failureOf(keyID, giver) != nullptr;
  const SymKey key(keyID, response.base64Key());
  if (!asked) {
    handleUnasked(response, key);
    return;
  }
  if (!cache_.addExternalKey(keyID, giver, key, true)) {
    logDrop("Ignoring key response for key " + keyID + ": a key is held under that ID.");
    return;
  }
  Log::log(LOG_LEVEL_DEBUG, LOG_CONTEXT_COMMUNICATION,
           "Received key " + keyID + " from " + giver + ".");
  if (keyStored_) keyStored_(keyID, giver);
}

void KeySharer::handleUnasked(const SignedResponse& response, const SymKey& key) {
  const std::string& keyID = response.keyID();
  const std::string& giver = response.sender();
  const std::string refused = "Refusing key " + keyID + " from " + giver + ": it was not asked for";
  switch (cache_.addUnaskedKey(keyID, giver, key)) {
    case SymKeyCache::Unasked::STORED:
      // An owner's next key, given ahead of its first message.
      Log::log(LOG_LEVEL_DEBUG, LOG_CONTEXT_COMMUNICATION,
               "Received key " + keyID + " from " + giver + " ahead of its use.");
      if (keyStored_) keyStored_(keyID, giver);
      return;
    case SymKeyCache::Unasked::STORED_FROM_STRANGER:
      // Pre-shared by the application, or planted: worth a line either way.
      logDrop("Keeping key " + keyID + " from " + giver +
              " aside: it was not asked for, so it stands only for that user's messages.");
      if (keyStored_) keyStored_(keyID, giver);
      return;
    case SymKeyCache::Unasked::HELD:
      logDrop("Ignoring key response for key " + keyID + ": a key is held under that ID.");
      return;
    case SymKeyCache::Unasked::FULL:
      logDrop(refused + ", and " + std::to_string(SymKeyCache::MAX_UNUSED_UNASKED_PER_GIVER) +
              " keys from that user wait unused already.");
      return;
  }
}

}  // namespace orvex::kova
