/*
 * Sends each handshake delivery either straight to the engine or to a per-peer queue that the
 * worker threads drain in turn. Messages go to a queue only when they are an HS1 from a valid UID
 * sender and there are workers. Everything else runs inline. One mutex guards the queues, the turn
 * list, the counts and the closed flag. turns_ lists each peer with waiting jobs exactly once.
 * pending_ counts a job from when it is queued until its engine call returns, so the per-peer
 * limit covers running jobs as well.
 */
#include "cryptobox/handshake_dispatcher.h"

#include <exception>

#include "core/log_text.h"
#include "orvex/log.h"
#include "orvex/outbox.h"
#include "outbox/util.h"

namespace orvex::cryptobox {

HandshakeDispatcher::HandshakeDispatcher(Handshakebox& engine, std::size_t threads,
                                         std::size_t perPeer, std::size_t maxQueued)
    : engine_(engine),
      inbox_([this](const Values& message, const Values& metadata) { call(message, metadata); }),
      filter_([this](const Values& message, const Values& metadata) {
        return engine_.filter(message, metadata);
      }),
      threadCount_(threads),
      perPeer_(perPeer),
      maxQueued_(maxQueued) {
  threads_.reserve(threads);
  // Workers start in the constructor body, after every member is initialised, so work() never sees
  // unset state.
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

HandshakeDispatcher::~HandshakeDispatcher() { close(); }

void HandshakeDispatcher::close() {
  std::vector<std::thread> threads;
  {
    MutexLock lock(mutex_);
    closed_ = true;
    queues_.clear();
    turns_.clear();
    queued_ = 0;
    // The threads are moved out under the lock and joined outside it. Each worker needs mutex_ to
    // see closed_, so joining under the lock would deadlock. A second close() finds no threads.
    threads.swap(threads_);
  }
  ready_.notify_all();
  for (std::thread& thread : threads) thread.join();
}

void HandshakeDispatcher::call(const Values& message, const Values& metadata) {
  std::string action;
  std::string peer;
  // With no worker threads nothing would drain a queue, so every message then runs on the calling
  // thread.
  if (!message.getString(Handshakebox::ACTION, action, "") || action != Handshakebox::HS1 ||
      !metadata.getString(outbox::Outbox::KEY_FROM, peer, "") || !outbox::Util::isUID(peer) ||
      threadCount_ == 0) {
    engine_.call(message, metadata);
    return;
  }
  std::size_t dropped = 0;
  {
    MutexLock lock(mutex_);
    // After close() an HS1 is dropped without a log line.
    if (closed_) return;
    // operator[] creates a zero count for a new peer. The drop branch erases that count again, so
    // pending_ keeps only peers with work.
    std::size_t& pending = pending_[peer];
    // queued_ counts waiting jobs only. For example, with perPeer_ 4, a peer whose four HS1s all
    // run is refused a fifth even while nothing waits.
    if (pending >= perPeer_ || queued_ >= maxQueued_) {
      if (pending == 0) pending_.erase(peer);
      // Counts of bursts are kept for a bounded number of peers.
      if (dropped_.size() >= MAX_QUEUED && dropped_.count(peer) == 0) dropped_.clear();
      // Counts consecutive drops for the peer. An accepted HS1 erases the count and ends the
      // burst.
      dropped = ++dropped_[peer];
    } else {
      ++pending;
      ++queued_;
      dropped_.erase(peer);
      std::deque<Job>& queue = queues_[peer];
      if (queue.empty()) turns_.push_back(peer);
      queue.emplace_back(message, metadata);
    }
  }
  if (dropped == 0) {
    ready_.notify_one();
  } else if (dropped == 1 || dropped % 1000 == 0) {
    Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_COMMUNICATION,
             "Dropped handshake from " + util::senderForLog(peer) +
                 ": too many of its handshakes are waiting (" + std::to_string(dropped) +
                 " dropped so far).");
  }
}

void HandshakeDispatcher::work() {
  UniqueLock lock(mutex_);
  for (;;) {
    ready_.wait(lock, [this]() KOVA_REQUIRES(mutex_) { return closed_ || !turns_.empty(); });
    if (closed_) return;
    // One HS1 of the peer whose turn it is; the peer goes to the back.
    const std::string peer = std::move(turns_.front());
    turns_.pop_front();
    // The find always succeeds, because a peer is in turns_ only while its queue is non-empty.
    const auto queue = queues_.find(peer);
    Job job = std::move(queue->second.front());
    queue->second.pop_front();
    if (queue->second.empty()) {
      queues_.erase(queue);
    } else {
      // Sends the peer to the back, so with peer A holding three jobs and peer B one, the order is
      // A, B, A, A.
      turns_.push_back(peer);
    }
    --queued_;
    // The engine runs unlocked so that call() and the other workers are not held up by its RSA
    // work.
    lock.unlock();
    // Catching everything keeps a failing handshake from escaping the thread function, which would
    // terminate the process.
    try {
      engine_.call(job.first, job.second);
    } catch (const std::exception& e) {
      Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_COMMUNICATION,
               "Handshake from " + util::senderForLog(peer) + " failed. (" + util::printableError(e) + ")");
    } catch (...) {
      Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_COMMUNICATION,
               "Handshake from " + util::senderForLog(peer) + " failed.");
    }
    lock.lock();
    const auto pending = pending_.find(peer);
    // The count drops only after the engine call, and the entry is erased at zero so pending()
    // adds up live peers only.
    if (pending != pending_.end() && --pending->second == 0) pending_.erase(pending);
  }
}

std::size_t HandshakeDispatcher::pending() const {
  MutexLock lock(mutex_);
  std::size_t total = 0;
  for (const auto& entry : pending_) total += entry.second;
  return total;
}

std::size_t HandshakeDispatcher::pending(const std::string& peer) const {
  MutexLock lock(mutex_);
  const auto entry = pending_.find(peer);
  return entry == pending_.end() ? 0 : entry->second;
}

}  // namespace orvex::cryptobox
