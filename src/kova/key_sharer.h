#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kova/peer_link.h"
#include "kova/redelivery.h"
#include "kova/signed_response.h"
#include "kova/sym_key_cache.h"
#include "orvex/filter.h"
#include "orvex/inbox.h"
#include "orvex/kova_exceptions.h"
#include "orvex/property_store.h"
#include "orvex/thread_annotations.h"
#include "orvex/values.h"
#include "orvex/whitelist.h"

namespace orvex::kova {

// Moves group keys between users over the session layer.
//
// Requesting side: requestKey() sends an "ACCESS_REQ" (ACTION, VERSION,
// KEY_ID, SENDER = own UID; not signed) to the user who has the key; the
// answer, an "ACCESS_RESP" signed by the user who gives the key, is checked
// and its key stored among the received keys under its key ID and its giver
// (see SymKeyCache): an answer nobody asked for is kept but never stands in
// for the key of another giver.
//
// Holding side: a request is answered when its SENDER is the authenticated
// sender of the session-layer message, the key may be shared (own key, or
// a received one when key_relay_enabled) and the whitelist admits the
// requester for the key's namespace (empty for a received key). Answers are
// signed and sent on the Kit's task threads, one at a time per (key,
// requester); refused requests get no answer at all.
//
// Pre-sharing: when a reader fetches a key of a namespace of this user, the
// namespace's next key is prepared (SymKeyCache::prepareNextKey) and given
// to it; each time a key is spent the prepared one takes over and the one
// after it is prepared. Every key made for the namespace (prepared, or made
// by rekey() or retirement) goes to every reader that fetched one of the
// namespace's keys, each asked about again on the whitelist first, as an
// ordinary answer, one key's life before it is needed; a reader that is
// offline finds it at the message service. The record of
// readers is kept per namespace (at most MAX_READERS_PER_NAMESPACE), in
// memory only; a reader is forgotten with the key it fetched (retention),
// with the namespace, and when the whitelist refuses it.
//
// Receiving an answer nobody asked for is a trust decision of its own: it
// is kept only where SymKeyCache::addUnaskedKey finds it as safe as an
// answer (a giver whose own key this user fetched, within a bound).
//
// Requests, answers and refusals the message service does not store (its
// store is unavailable) are sent again with a growing pause (Redelivery)
// when the sharer is given a way to run delayed tasks: a request while it
// is outstanding, an answer or refusal for REPLY_MEMORY. An answer given up
// on does not count as a reply, so the requester's next request is
// answered.
//
// The inbox runs on the session layer's delivery threads, several at once;
// every operation here is thread-safe. Nothing it receives can throw out of
// the inbox: malformed, forged or unwanted records are dropped with a log
// line.
class KeySharer {
 public:
  // The public class (orvex/kova_exceptions.h), under the name it has here.
  using KeySharingException = ::orvex::kova::KeySharingException;
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  // Runs a task on another thread; may throw when it cannot.
  using Post = std::function<void(std::function<void()>)>;
  using PostAfter = Redelivery::PostAfter;
  // Told, after the store, the key ID and giver of each key stored from an
  // answer.
  using KeyStored = std::function<void(const std::string& keyID, const std::string& giver)>;
  // Told the key ID and holder of each outstanding request whose holder
  // refused it (a verified "ACCESS_REFUSED").
  using KeyRefused = std::function<void(const std::string& keyID, const std::string& holder)>;

  // A requester gets at most one reply (a key or a refusal) per key within
  // this time: requests cannot make the holder sign without end, and a
  // burst of old requests delivered again (a restart that fetches its
  // history anew) costs one signature per requester and key.
  static constexpr std::chrono::seconds REFUSAL_MEMORY{30};
  static constexpr std::chrono::seconds REPLY_MEMORY = REFUSAL_MEMORY;
  static constexpr std::size_t MAX_REPLIES_REMEMBERED = 4096;
  // Readers remembered per namespace for pre-sharing; readers beyond it
  // fetch each key as they would without pre-sharing.
  static constexpr std::size_t MAX_READERS_PER_NAMESPACE = 256;
  // How long after answering a reader's request its next key is given.
  static constexpr std::chrono::milliseconds NEXT_KEY_DELAY{3};

  // Reads key_relay_enabled and attaches the inbox to `peer`. `peer`,
  // `cache` and whatever `post` uses must outlive the sharer, and the
  // peer must be closed before the sharer is destroyed.
  KeySharer(PeerLink& peer, SymKeyCache& cache, const Whitelist& whitelist,
            const PropertyStore& configuration, Post post, KeyStored keyStored,
            KeyRefused keyRefused = nullptr, PostAfter postAfter = nullptr);
  KeySharer(const KeySharer&) = delete;
  KeySharer& operator=(const KeySharer&) = delete;
  ~KeySharer();

  // Sends a request for `keyID` to `uid`, outstanding until `uid` answers.
  // What the peer throws on the calling thread passes through; later
  // failures are logged.
  void requestKey(const std::string& keyID, const std::string& uid);

  // Sends a request unless one for `keyID` to `uid` is outstanding. A
  // request is outstanding until `uid` answers or its deadline passes (no
  // deadline: until it answers). Returns whether it sent one.
  bool requestKeyOnce(const std::string& keyID, const std::string& uid, Deadline deadline);

  // Why the message service did not store the outstanding request for
  // `keyID` to `uid` (empty when it did, or none is known).
  std::string requestRefusal(const std::string& keyID, const std::string& uid);

  // Ends every retry; nothing is sent again afterwards.
  void close();

  // Forgets the readers of `ns` (the namespace was forgotten), or those who
  // fetched one of `keyIDs` (the keys were dropped).
  void forgetNamespace(const std::string& ns);
  void forgetKeys(const std::vector<std::string>& keyIDs);
  // The readers remembered for `ns`, sorted.
  std::vector<std::string> readersOf(const std::string& ns);

  // Returns when this user may give `keyID` to `uid`; otherwise throws
  // KeySharingException "Key: <keyID> does not exist in cache" (not held,
  // or received while key relay is disabled) or "Whitelist forbids sharing
  // of key: <keyID>." (refused, or the whitelist threw). This user's own
  // UID (its other devices) is admitted without asking the whitelist.
  void verifyRequest(const std::string& keyID, const std::string& uid);

  // Signs the held key `keyID` as an answer and sends it to `uid`. Throws
  // KeySharingException "Key: <keyID> does not exist in cache" when it is
  // not held, and what signing throws.
  void handleRequest(const std::string& keyID, const std::string& uid);

  // The inbox's filter: VERSION "0.5.0-draft1", ACTION "ACCESS_REQ" or
  // "ACCESS_RESP", and options "to" naming this user.
  bool filterMessage(const Values& payload, const Values& options) const;
  // The inbox: dispatches on ACTION.
  void onMessage(const Values& payload, const Values& options);
  void onRequest(const Values& payload, const Values& options);
  void onResponse(const Values& payload, const Values& options);
  void onRefusal(const Values& payload, const Values& options);

  // The text a refusal's signature covers: "ACCESS_REFUSED", the version,
  // the key ID, the holder and the requester (each of fixed length, so the
  // concatenation is unambiguous).
  static std::string refusalData(const std::string& keyID, const std::string& holder,
                                 const std::string& requester);

  // Whether the giver's signature verifies; a failure to verify counts as
  // false.
  bool verifyResponse(const SignedResponse& response) const;
  // Stores the answered key unless its giver gave one under its key ID
  // already (or it is this user's own key ID).
  void handleResponse(const SignedResponse& response);

 private:
  using Pair = std::pair<std::string, std::string>;  // key ID, user

  enum class Verdict { SHARE, NOT_HELD, REFUSED };
  Verdict judge(const std::string& keyID, const std::string& uid);
  // Whether a reply to (keyID, requester) may go out now; if so, counts it
  // as sent. False within REPLY_MEMORY of the last one, or while the memory
  // is full of recent replies.
  bool mayReply(const std::string& keyID, const std::string& requester);
  // Queues a signed refusal of `keyID` to `requester`.
  void refuse(const std::string& keyID, const std::string& requester);
  void sendRequest(const std::string& keyID, const std::string& uid, Deadline deadline);
  // Sends `payload` to `to`, again while the service does not store it
  // (see Redelivery) and `wanted` holds, until `deadline`. Returns the
  // retries' state; nothing without a way to run delayed tasks.
  std::shared_ptr<Redelivery> deliver(const std::string& to, const Values& payload,
                                      std::string what, Deadline deadline,
                                      std::function<bool()> wanted,
                                      std::function<void()> abandoned);
  // Sends an answer or refusal to `requester`; what the first send throws
  // passes through.
  void reply(const std::string& keyID, const std::string& requester, const Values& payload,
             const std::string& what);
  // Ends the request for `keyID` to `holder`; returns whether one was sent.
  bool forgetRequest(const std::string& keyID, const std::string& holder);
  // The signed answer that gives the held key `keyID` (the same whoever
  // receives it). KeySharingException when it is not held.
  SignedResponse signedAnswer(const std::string& keyID);
  // Remembers that `reader` was given `keyID` on request, if it is an own
  // key, and has the namespace's next key prepared and given to it.
  void noteReader(const std::string& keyID, const std::string& reader);
  // Gives the next key `keyID` of `ns` to its readers (or to `only`), on
  // a pool thread NEXT_KEY_DELAY from now.
  void giveAhead(const std::string& ns, const std::string& keyID,
                 const std::optional<std::string>& only);
  // Sends the new key `keyID` of `ns` to the namespace's readers (or only
  // to `only`) that the whitelist still admits; on a task thread.
  void preShare(const std::string& ns, const std::string& keyID,
                const std::optional<std::string>& only);
  // Keeps or refuses an answer nobody asked for.
  void handleUnasked(const SignedResponse& response, const SymKey& key);

  PeerLink& peer_;
  SymKeyCache& cache_;
  const Whitelist whitelist_;
  const bool keyRelayEnabled_;
  const Post post_;
  const KeyStored keyStored_;
  const KeyRefused keyRefused_;
  const PostAfter postAfter_;
  std::atomic<bool> closed_{false};
  const outbox::Inbox inbox_;
  const outbox::Filter filter_;

  Mutex lock_;
  struct Request {
    Deadline deadline;
    std::shared_ptr<Redelivery> delivery;
  };
  std::map<Pair, Request> outstanding_ KOVA_GUARDED_BY(lock_);  // requests sent, by key and holder
  std::set<Pair> answering_ KOVA_GUARDED_BY(lock_);             // answers queued or being sent
  std::map<Pair, std::chrono::steady_clock::time_point> replied_
      KOVA_GUARDED_BY(lock_);  // replies sent
  // namespace -> reader -> own key ID it fetched last
  std::map<std::string, std::map<std::string, std::string>> readers_ KOVA_GUARDED_BY(lock_);
};

}  // namespace orvex::kova
