#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cryptobox/handshakebox.h"
#include "orvex/filter.h"
#include "orvex/inbox.h"
#include "orvex/thread_annotations.h"
#include "orvex/values.h"

namespace orvex::cryptobox {

// Keeps the handshakes of one peer from holding up everyone else's traffic.
// Answering an HS1 costs an RSA signature (and a verification, a key pair
// and an agreement); on the message client's delivery thread a peer sending
// thousands of them would stall every payload behind them. So HS1s go to a
// few threads of their own, taken from per-peer queues in turn: at most
// `perPeer` HS1s of one peer wait or run at once and `maxQueued` in all;
// beyond that an HS1 is dropped (logged once per burst). HS2s (which need a
// handshake this side started, checked before any RSA work) and messages
// without a valid sender are handled at once, on the delivery thread.
//
// Threads: call() runs on the delivery thread; the workers call the engine.
// close() (and the destructor) drops the waiting HS1s and joins the workers;
// the owner closes the engine first so that a running one ends quickly.
class HandshakeDispatcher {
 public:
  static constexpr std::size_t THREADS = 2;
  static constexpr std::size_t PER_PEER = 4;
  static constexpr std::size_t MAX_QUEUED = 256;

  explicit HandshakeDispatcher(Handshakebox& engine, std::size_t threads = THREADS,
                               std::size_t perPeer = PER_PEER, std::size_t maxQueued = MAX_QUEUED);
  HandshakeDispatcher(const HandshakeDispatcher&) = delete;
  HandshakeDispatcher& operator=(const HandshakeDispatcher&) = delete;
  ~HandshakeDispatcher();

  // What the owner attaches to its message client (the engine's filter).
  outbox::Inbox& inbox() { return inbox_; }
  outbox::Filter& filter() { return filter_; }

  void call(const Values& message, const Values& metadata);
  // Idempotent.
  void close();

  // HS1s waiting or running (all peers / one peer).
  std::size_t pending() const;
  std::size_t pending(const std::string& peer) const;

 private:
  using Job = std::pair<Values, Values>;  // message, metadata

  void work();

  Handshakebox& engine_;
  outbox::Inbox inbox_;
  outbox::Filter filter_;
  const std::size_t threadCount_;
  const std::size_t perPeer_;
  const std::size_t maxQueued_;
  mutable Mutex mutex_;
  std::condition_variable ready_;                  // with mutex_
  std::map<std::string, std::deque<Job>> queues_ KOVA_GUARDED_BY(mutex_);  // waiting HS1s per peer
  std::deque<std::string> turns_ KOVA_GUARDED_BY(mutex_);               // peers with waiting HS1s
  std::map<std::string, std::size_t> pending_ KOVA_GUARDED_BY(mutex_);  // waiting or running
  std::map<std::string, std::size_t> dropped_ KOVA_GUARDED_BY(mutex_);  // in the current burst
  std::size_t queued_ KOVA_GUARDED_BY(mutex_) = 0;
  bool closed_ KOVA_GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_ KOVA_GUARDED_BY(mutex_);  // joined by close()
};

}  // namespace orvex::cryptobox
