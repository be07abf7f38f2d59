#pragma once

#include <deque>
#include <functional>
#include <string>

#include "orvex/hooks.h"
#include "orvex/notifier.h"
#include "orvex/values.h"
#include "outbox/io_listener.h"
#include "outbox/io_wrapper.h"

namespace orvex::outbox {

// One link of the message client to the message service: a socket wrapper
// with its worker thread, a reconnect loop (attempts at 0, 1, 2.1, 3.31 s,
// ... while none succeeds, the pause growing by a tenth each time up to one
// minute), a write queue whose packets leave only once really written, and
// the assembly of incoming bytes into verified records.
//
// Threads: start(), stop() and put() only post work and may be called from
// any thread. Everything else (listener calls, the loop, the queues, the
// input buffer) runs on the wrapper's worker thread, so the link state needs
// no lock. Subclasses decide the framing (getLength/decapitate/getPacket/
// getBuffer) and what add() writes.
//
// Lifetime: a subclass calls halt() first in its destructor, so that
// no task runs while its members are being destroyed. Not to be destroyed
// on its own worker thread.
class Endpoint : public IOListener {
 public:
  Endpoint(Notifier& notifier, Hooks& hooks, const std::string& host, int port,
           const std::string& publicKey, const std::string& privateKey,
           const std::string& identity);
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Posts: allow the loop, then start it.
  void start();
  // Posts: forbid the loop, then close the link. Queued packets stay.
  void stop();
  // Posts: queue a complete packet; write it now if the link is up.
  void put(const std::string& packet);

  // Runs `task` on the worker thread, in order with the link's own work.
  void post(std::function<void()> task);
  // The same, once `delayMs` milliseconds have passed.
  void post(std::function<void()> task, long delayMs);

  // Stops and joins the worker thread; queued work is dropped. Idempotent.
  // Owners call it before releasing what listener calls may use.
  void halt();

  // Sends one command record (framing and hooks are the subclass's).
  virtual void add(const Values& command) = 0;

  // Pause before the reconnect step after `attempt`: 1000 * 1.1^attempt ms,
  // at most MAX_RECONNECT_DELAY_MS, so that a link comes back within a
  // minute of the service's return however long it was away.
  static constexpr long MAX_RECONNECT_DELAY_MS = 60 * 1000;
  static long reconnectDelay(int attempt);

  void onConnect() override;
  void onInput(const char* begin, const char* end) override;
  void onDrop() override;

 protected:
  ~Endpoint();

  // Framing of the byte stream. getLength gives the length of the next
  // packet (-1 while unknown; 0 or more once the header is complete, after
  // which decapitate removes the header); getPacket/getBuffer split the
  // buffer after it. They may throw when the stream cannot be framed; the
  // link is then dropped and reconnected.
  virtual int getLength(const std::string& buffer) = 0;
  virtual std::string decapitate(const std::string& buffer) = 0;
  virtual std::string getPacket(const std::string& buffer) = 0;
  virtual std::string getBuffer(const std::string& buffer) = 0;
  // A queued packet has been written in full and has left the write queue.
  virtual void onWritten(const std::string& packet) { (void)packet; }
  // Whether the packet at the front of the write queue may go now; when
  // not, writing pauses until the subclass calls write() again.
  virtual bool mayWrite(const std::string& packet) {
    (void)packet;
    return true;
  }
  // The service refused this client's API key pair ("bad access").
  virtual void onRefused() {}
  // Why the last connection attempt failed or the link was lost (worker
  // thread only).
  const std::string& lastFailure() const { return io_.lastFailure(); }

  // Starts a connect attempt (the result arrives as onConnect/onDrop).
  void open();
  // Closes the link; onDrop() follows.
  void close();
  // Starts the reconnect loop unless one runs or the endpoint is stopped.
  void loop();
  // One step of the reconnect loop that holds `token` (0: take one now):
  // while it still owns the loop state, an attempt now and the next step
  // after reconnectDelay(attempt).
  void loop(int token, int attempt);
  // Writes the front of the write queue unless a write is in flight; a
  // packet leaves the queue only once written in full.
  void write();
  // The records received since the last call; the cache is left empty.
  std::deque<Values> getClearCache();

  // The reconnect loop's state machine (loopState_ below). A loop runs
  // under a token and ends at its next step once it no longer owns the
  // state, so that a delayed step of an old loop never runs a second one.
  //   claim(): a new loop takes the state and gets its token, or
  //     LOOP_REFUSED while the endpoint is stopped or a loop runs.
  //   owner(token): whether the loop holding `token` may go on.
  //   cancel(): the link is up: the running loop ends at its next step,
  //     and a later drop may start a new one.
  //   onset(): allow loops (start). reset(): forbid them (stop).
  static constexpr int LOOP_STOPPED = -1;
  static constexpr int LOOP_REFUSED = -2;
  int claim();
  bool owner(const int& token) const;
  void cancel();
  void onset();
  void reset();
  // The one write in flight: take() claims it (false while another write
  // is under way), give() hands it back.
  bool take();
  void give();

  // Refuse what the client must not send, with IllegalArgumentException:
  // a record nested deeper than Util::MAX_NESTING_DEPTH (checked before it
  // is encoded), and a signed packet longer than
  // Util::MAX_SENT_PACKET_LENGTH, which leaves the service room for what it
  // adds.
  static void checkNesting(const Values& record);
  static void checkPacketLength(std::size_t signedLength);

  // Gives up on the current link: closes it, and onDrop() follows once
  // (posted), which reconnects unless the endpoint is stopped.
  void dropLink();

  Notifier& notifier_;
  Hooks& hooks_;
  const std::string host_;
  const int port_;
  const std::string publicKey_;
  const std::string privateKey_;
  const std::string identity_;
  // Worker thread only, from here on.
  std::deque<Values> receiveCache_;
  std::deque<std::string> writeQueue_;
  std::string inputBuffer_;
  int expectedLength_ = -1;
  // LOOP_STOPPED; even: started with no loop running (just started, or the
  // link is up and the loop that held the token below it was cancelled);
  // odd k: the loop holding token k runs. Tokens are never reused.
  int loopState_ = LOOP_STOPPED;
  int lastToken_ = 0;  // the last token claim() handed out
  bool writing_ = false;    // a write is in flight (take/give)
  bool connected_ = false;  // from onConnect() until onDrop()
  unsigned long linkCount_ = 0;  // links established so far
  // Last, so that its worker thread starts after, and stops before, every
  // field above exists.
  IOWrapper io_;

 private:
  // Verifies one packet and caches its record; false when the service
  // refused our API keys (processing stops for this input).
  bool accept(const std::string& packet);
};

}  // namespace orvex::outbox
