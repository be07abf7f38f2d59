#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kova/peer_link.h"
#include "orvex/values.h"

namespace orvex::kova::testing {

// An in-memory stand-in for the session layer, so the Kit's rules can be
// tested without servers. Peers join by UID. A payload sent to a peer
// reaches its inboxes on the network's delivery thread, with the metadata
// the real layer gives: "from" (the sender) and "to" (the recipient).
//
// Signatures: sign(data) is Base64 of "<uid>|<data>" and verifies only for
// that UID; verifying for a UID that never joined throws, like a
// certificate the key server does not know.
class FakeNetwork {
 public:
  struct Sent {
    std::string from;
    std::string to;
    Values payload;
  };

  FakeNetwork();
  FakeNetwork(const FakeNetwork&) = delete;
  FakeNetwork& operator=(const FakeNetwork&) = delete;
  ~FakeNetwork();

  // A new peer for `uid`; the network must outlive it.
  std::unique_ptr<PeerLink> join(const std::string& uid);

  // The signature a peer with `uid` would make over Base64 `data`.
  static std::string signatureOf(const std::string& uid, const std::string& data);

  // An "ACCESS_RESP" for `keyID` carrying the raw `key`, signed by `signer`.
  static Values signedAnswer(const std::string& keyID, const std::string& signer,
                             const std::string& key);

  // A protected message under `keyID`, encrypted with the raw `key` at
  // `nonce` and signed by `signer`, as JSON text: what any user can make
  // under a key ID she read off another's message.
  static std::string signedMessage(const std::string& signer, const std::string& keyID,
                                   const std::string& key, unsigned long nonce,
                                   const std::string& secret);

  // Delivers `payload` to `to` with exactly `metadata`, as if the session
  // layer had opened it (forgeries, odd metadata).
  void inject(const std::string& to, const Values& payload, const Values& metadata);

  // While set, payloads for `uid` are lost.
  void setUnreachable(const std::string& uid, bool unreachable);

  // The next `count` sends of `from` that ask what became of them
  // (sendTracked) are refused as a message service whose store is away
  // refuses them ({"result": "failed", "error": "internal error"}) and are
  // not delivered. Other sends are reported stored.
  void refuseStores(const std::string& from, int count);

  // Returns once everything sent so far has been delivered (or lost).
  void settle();

  // Everything sent through peers so far, and how many payloads carried the
  // ACTION `action`.
  std::vector<Sent> sent() const;
  std::size_t countSent(const std::string& action) const;

 private:
  class Peer;
  struct Delivery {
    std::string to;
    Values payload;
    Values metadata;
  };

  void enqueue(Delivery delivery);
  void run();

  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::string, Peer*> peers_;       // guarded by lock_
  std::map<std::string, bool> unreachable_;  // guarded by lock_
  std::map<std::string, int> refusals_;      // guarded by lock_
  std::deque<Delivery> queue_;               // guarded by lock_
  std::vector<Sent> sent_;                   // guarded by lock_
  Peer* deliveringTo_ = nullptr;             // guarded by lock_
  bool stopping_ = false;                    // guarded by lock_
  std::thread thread_;
};

}  // namespace orvex::kova::testing
