/*
 * Implements an in-memory network in which a single thread, started by the constructor, carries
 * deliveries. join registers a Peer in peers_ under lock_. A peer's sends are recorded in sent_
 * and queued as a Delivery. run pops each delivery and hands it to the target peer's inboxes with
 * lock_ released. deliveringTo_ marks the peer being delivered to, so a peer's destructor waits
 * for it, and settle waits until the queue is empty and no delivery is running.
 */
#include "fake_network.h"

#include <algorithm>
#include <utility>

#include "kova/constants.h"
#include "kova/kova_message_encrypter.h"
#include "kova/kova_message_signer.h"
#include "kova/signed_response.h"
#include "orvex/text.h"

namespace orvex::kova::testing {

// Each peer guards its inbox list with its own lock. Deliveries and close serialize on
// deliveryLock_.
class FakeNetwork::Peer : public PeerLink {
 public:
  Peer(FakeNetwork& network, std::string uid) : network_(network), uid_(std::move(uid)) {}
  // Waiting and erasing under the same lock means run can neither be delivering to this peer nor
  // pick it up after the erase.
  ~Peer() override {
    std::unique_lock<std::mutex> guard(network_.lock_);
    network_.changed_.wait(guard, [&] { return network_.deliveringTo_ != this; });
    network_.peers_.erase(uid_);
  }

  const std::string& uid() const override { return uid_; }

  void attachInbox(const outbox::Inbox& inbox, const outbox::Filter& filter) override {
    std::lock_guard<std::mutex> guard(inboxLock_);
    inboxes_.emplace_back(inbox, filter);
  }

  void removeInbox(const outbox::Inbox& inbox, const outbox::Filter& filter) override {
    std::lock_guard<std::mutex> guard(inboxLock_);
    std::erase_if(inboxes_, [&](const auto& entry) {
      return entry.first == inbox && entry.second == filter;
    });
  }

  // The send is recorded before it is queued, so sent_ also holds payloads later dropped for
  // unknown or unreachable targets.
  void send(const std::string& uid, const Values& payload, const ErrorHandler&) override {
    {
      std::lock_guard<std::mutex> guard(network_.lock_);
      network_.sent_.push_back({uid_, uid, payload});
    }
    Values metadata;
    metadata["from"] = uid_;
    metadata["to"] = uid;
    network_.enqueue({uid, payload, metadata});
  }

  // operator[] creates a zero count for a sender never passed to refuseStores, so its sends are
  // always stored. After refuseStores(BOB, 2), Bob's first two tracked sends report failed and are
  // recorded but not queued; the third is delivered and reported stored. onResult runs on the
  // caller's thread once the lock is released.
  void sendTracked(const std::string& uid, const Values& payload, const ErrorHandler& onError,
                   const PutResult& onResult) override {
    bool refused = false;
    {
      std::lock_guard<std::mutex> guard(network_.lock_);
      int& left = network_.refusals_[uid_];
      if (left > 0) {
        --left;
        refused = true;
        network_.sent_.push_back({uid_, uid, payload});
      }
    }
    Values result;
    if (refused) {
      result["result"] = "failed";
      result["error"] = "internal error";
    } else {
      send(uid, payload, onError);
      result["result"] = "stored";
    }
    if (onResult) onResult(result);
  }

  std::string sign(const std::string& data) const override { return signatureOf(uid_, data); }

  // Checks current membership, so a peer that has left also throws.
  bool verify(const std::string& data, const std::string& signature,
              const std::string& uid) const override {
    {
      std::lock_guard<std::mutex> guard(network_.lock_);
      if (network_.peers_.count(uid) == 0) {
        throw Exception("Could not fetch certificate from KDS.");
      }
    }
    return signature == signatureOf(uid, data);
  }

  void start() override {}

  // Taking deliveryLock_ blocks until a running deliver returns; later deliveries see closed_ and
  // are dropped.
  void close() override {
    // Waits for a delivery in progress, like the real layer's join.
    std::lock_guard<std::mutex> guard(deliveryLock_);
    closed_ = true;
  }

  // Inboxes are copied and called outside inboxLock_, so a callback may attach or remove inboxes
  // without deadlock; removals affect only later deliveries.
  void deliver(const Values& payload, const Values& metadata) {
    std::lock_guard<std::mutex> delivering(deliveryLock_);
    if (closed_) return;
    std::vector<std::pair<outbox::Inbox, outbox::Filter>> snapshot;
    {
      std::lock_guard<std::mutex> guard(inboxLock_);
      snapshot = inboxes_;
    }
    for (const auto& [inbox, filter] : snapshot) {
      if (filter(payload, metadata)) inbox(payload, metadata);
    }
  }

 private:
  FakeNetwork& network_;
  const std::string uid_;
  std::mutex inboxLock_;
  std::vector<std::pair<outbox::Inbox, outbox::Filter>> inboxes_;  // guarded by inboxLock_
  std::mutex deliveryLock_;
  bool closed_ = false;  // guarded by deliveryLock_
};

// Members are initialized in declaration order and thread_ is declared last, so the state run uses
// exists before the thread starts.
FakeNetwork::FakeNetwork() : thread_([this] { run(); }) {}

// run checks stopping_ before the queue, so deliveries still queued are dropped.
FakeNetwork::~FakeNetwork() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

// A second join with the same uid replaces the earlier entry.
std::unique_ptr<PeerLink> FakeNetwork::join(const std::string& uid) {
  auto peer = std::make_unique<Peer>(*this, uid);
  std::lock_guard<std::mutex> guard(lock_);
  peers_[uid] = peer.get();
  return peer;
}

// For uid "u" and data "d", this is Base64 of "u|d".
std::string FakeNetwork::signatureOf(const std::string& uid, const std::string& data) {
  return orvex::util::base64::encode(uid + "|" + data);
}

void FakeNetwork::inject(const std::string& to, const Values& payload, const Values& metadata) {
  enqueue({to, payload, metadata});
}

void FakeNetwork::setUnreachable(const std::string& uid, bool unreachable) {
  std::lock_guard<std::mutex> guard(lock_);
  unreachable_[uid] = unreachable;
}

// Replaces any remaining count rather than adding to it.
void FakeNetwork::refuseStores(const std::string& from, int count) {
  std::lock_guard<std::mutex> guard(lock_);
  refusals_[from] = count;
}

// An inbox that sends during delivery enqueues before run clears deliveringTo_, so settle also
// waits for those sends.
void FakeNetwork::settle() {
  std::unique_lock<std::mutex> guard(lock_);
  changed_.wait(guard, [&] { return queue_.empty() && deliveringTo_ == nullptr; });
}

std::vector<FakeNetwork::Sent> FakeNetwork::sent() const {
  std::lock_guard<std::mutex> guard(lock_);
  return sent_;
}

// Payloads without a string ACTION are not counted.
std::size_t FakeNetwork::countSent(const std::string& action) const {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<std::size_t>(std::count_if(sent_.begin(), sent_.end(), [&](const Sent& s) {
    return s.payload.containsString(Constants::ACTION) &&
           s.payload.getString(Constants::ACTION) == action;
  }));
}

void FakeNetwork::enqueue(Delivery delivery) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    queue_.push_back(std::move(delivery));
  }
  changed_.notify_all();
}

// lock_ is held except around deliver, which runs unlocked so inbox callbacks can send and take
// lock_ again.
void FakeNetwork::run() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    changed_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Delivery delivery = std::move(queue_.front());
    queue_.pop_front();
    const auto peer = peers_.find(delivery.to);
    // operator[] inserts false for a uid never marked, so only uids set unreachable drop
    // deliveries.
    if (peer != peers_.end() && !unreachable_[delivery.to]) {
      // A peer is not destroyed while it is the target of a delivery.
      Peer* target = peer->second;
      deliveringTo_ = target;
      guard.unlock();
      target->deliver(delivery.payload, delivery.metadata);
      guard.lock();
      deliveringTo_ = nullptr;
    }
    // This wakes settle and any destructor waiting on deliveringTo_, whether the delivery ran or
    // was dropped.
    changed_.notify_all();
  }
}

// The key is carried as Base64, and the signature covers the Base64 of the response's data string,
// as signatureOf expects.
Values FakeNetwork::signedAnswer(const std::string& keyID, const std::string& signer,
                                 const std::string& key) {
  const Response response(keyID, signer, orvex::util::base64::encode(key));
  return SignedResponse(response,
                        signatureOf(signer, orvex::util::base64::encode(response.getDataString())));
}

// Encrypts a message from signer holding secret under keyID and nonce, signs it with signer's
// signatureOf, and returns it as JSON.
std::string FakeNetwork::signedMessage(const std::string& signer, const std::string& keyID,
                                       const std::string& key, unsigned long nonce,
                                       const std::string& secret) {
  const SymKey symKey(keyID, orvex::util::base64::encode(key));
  const EncryptedKovaMessage encrypted =
      KovaMessageEncrypter(symKey, Nonce(nonce)).encrypt(KovaMessage(signer, secret, "", ""));
  return orvex::util::json::encode(KovaMessageSigner([&](const std::string& data) {
                                     return signatureOf(signer, data);
                                   }).sign(encrypted));
}

}  // namespace orvex::kova::testing
