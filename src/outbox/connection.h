#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <cstddef>
#include <deque>
#include <string>

#include "orvex/thread_annotations.h"
#include "orvex/values.h"
#include "orvex/link_state.h"
#include "outbox/endpoint.h"

namespace orvex::outbox {

// The persistent link of the message client. On every connect it writes its
// "bind" packet first (built once, so never queued twice); when the service's
// first bytes arrive it logs "Message service connected." and sends a
// "fetch". Outgoing commands pass the "afterPut" and "beforeSend" hook points,
// incoming records "afterReceive" and "beforeNotify" before they reach the
// notifier.
//
// A link on which nothing has arrived for half the silence limit is pinged:
// the bind packet goes out again, and the service answers a bind (binding
// the same UID again changes nothing there). A link silent for the whole
// limit is taken for dead and replaced. TCP keepalive works underneath.
//
// Acknowledged puts: a put command carrying "ack": "yes" and a "putid" is
// kept after it is written until the service's {"action": "ack"} record
// names it; on every connect the kept puts go out again right after the bind
// packet, in their order, unchanged (same identifier), ahead of anything
// queued later. The service's bind answer says whether it acknowledges
// ("ack": "yes"); when the first record on a link says otherwise, puts on
// that link count as done once written, as without acknowledgements.
//
// add(payload, options) and add(command) run on the calling thread (hooks
// included) and hand the finished packet to the worker thread; everything
// else runs on the worker thread.
class Connection final : public Endpoint {
 public:
  Connection(Notifier& notifier, Hooks& hooks, const std::string& host, int port,
             const std::string& publicKey, const std::string& privateKey,
             const std::string& identity);
  // Stops the worker thread before any member goes.
  ~Connection();

  static constexpr std::chrono::milliseconds DEFAULT_SILENCE_LIMIT{90 * 1000};
  // Sets the silence limit (above); used from the next connect on.
  void setSilenceLimit(std::chrono::milliseconds limit);

  // Runs "beforeSend" and queues the framed packet. Throws
  // IllegalArgumentException when the command nests deeper than
  // Util::MAX_NESTING_DEPTH or its packet is longer than
  // Util::MAX_SENT_PACKET_LENGTH (nothing is queued then).
  void add(const Values& command) override;
  // The same; `done` gets what became of a put command (see Outbox::put).
  // Throws OutboxFullException when an acknowledged put does not fit the
  // outbox's limits (nothing is queued then).
  void add(const Values& command, const Callback& done);
  // The entry point of a put: runs "afterPut", then sends the put's options
  // with "payload" set (and a "myseq" if they had none) as a command.
  void add(const Values& payload, const Values& options,
           const Callback& done = Callback::NO_CALLBACK);
  // Sends the fetch command (with the hooks, so history can add a ticket).
  void fetch();

  void onConnect() override;
  void onInput(const char* begin, const char* end) override;
  void onDrop() override;

  // The link's state; any thread.
  LinkStatus linkStatus() const;
  // Told every change of the state, on the worker thread. Set it before
  // start(); it replaces the previous one.
  void setLinkListener(LinkListener listener);

 protected:
  void onRefused() override;
  int getLength(const std::string& buffer) override;
  std::string decapitate(const std::string& buffer) override;
  std::string getPacket(const std::string& buffer) override;
  std::string getBuffer(const std::string& buffer) override;

 private:
  // add(command, done) on a command of its own, which the hooks and the
  // packet writer may take over without copying it.
  void send(Values command, const Callback& done);

  // A put whose outcome someone waits for: the service's acknowledgement,
  // or for `done` the write.
  struct PendingPut {
    std::string putId;   // empty when no acknowledgement was asked
    std::string packet;  // framed, as written
    Callback done;
    bool written = false;  // left the write queue, not yet acknowledged
    // Times the service's store failed on it, and when it goes again (zero
    // when it waits for nothing of the kind).
    int storeFailures = 0;
    std::chrono::steady_clock::time_point retryAt{};
  };
  // A put whose store failed this many times is reported failed.
  static constexpr int MAX_STORE_RETRIES = 8;
  // Puts of pending_ that wait to go again after a store failure.
  std::size_t waitingRetries_ = 0;
  // Whether the service on the current link acknowledges puts.
  enum class Acks { kUnknown, kGiven, kNotGiven };

  void share();
  void insertBindCommandInWriteQueue();
  // Counts an acknowledged put of `bytes` against the limits, or throws.
  void reserve(std::size_t bytes);
  void track(PendingPut pending);
  void onWritten(const std::string& packet) override;
  // Holds back a put that waits for an acknowledgement while the link's
  // window of such puts in flight is full.
  bool mayWrite(const std::string& packet) override;
  // Reads a record the service sent about the link itself (no "payload"):
  // true when it was an acknowledgement, which goes no further.
  bool serviceRecord(const Values& record);
  void settle(const Values& ack);
  // Ends the wait for pending_[index] with `result` for its callback.
  void release(std::size_t index, const Values& result);
  // Takes a put the service's store failed back for another try later.
  void retryLater(PendingPut& pending);
  // Queues the puts whose pause after a store failure is over.
  void resendFailed();
  // The service on this link gives no acknowledgements.
  void withoutAcks();
  // Ends the wait for pending_[index], written to a service that gives no
  // acknowledgements (the first such put asked for one logs a warning).
  void sentWithoutAck(std::size_t index);
  // One look at the link numbered `link`: ping it or give it up when it has
  // been silent too long; then look again later while it lasts.
  void watch(unsigned long link);

  const Values bindCommand_;
  const Values fetchCommand_;
  const std::string bindPacket_;
  // Worker thread only, from here on.
  bool serviceConnected_ = false;
  std::chrono::milliseconds silenceLimit_ = DEFAULT_SILENCE_LIMIT;
  std::chrono::steady_clock::time_point lastInput_;
  bool pinged_ = false;  // a ping has gone out since the last input
  // Sets the state and tells the listener when it changed (worker thread).
  void setLinkStatus(LinkState state, const std::string& detail);
  mutable Mutex statusMutex_;
  LinkStatus status_ KOVA_GUARDED_BY(statusMutex_);
  LinkListener listener_ KOVA_GUARDED_BY(statusMutex_);
  bool refusedNow_ = false;  // worker thread: the input being read was a refusal
  // When the bind last went out: the service closes links whose clients say
  // nothing for a while, also while it keeps delivering records to them, so
  // the bind goes again every half silence limit in any case.
  std::chrono::steady_clock::time_point lastSpoke_;
  std::deque<PendingPut> pending_;  // in send order
  Acks acks_ = Acks::kUnknown;
  // Puts written on this link and not yet acknowledged, and how many may
  // be: a new link starts small and the window doubles with every
  // acknowledgement, so that a link that is cut again and again still
  // moves the oldest puts along instead of resending the whole backlog
  // into each short-lived link.
  std::size_t inFlight_ = 0;
  std::size_t window_ = INITIAL_WINDOW;
  static constexpr std::size_t INITIAL_WINDOW = 4;
  static constexpr std::size_t MAX_WINDOW = 256;
  bool warnedNoAcks_ = false;
  // Any thread: what acknowledged puts hold of the limits.
  std::atomic<std::size_t> unackedPuts_{0};
  std::atomic<std::size_t> unackedBytes_{0};
};

}  // namespace orvex::outbox
