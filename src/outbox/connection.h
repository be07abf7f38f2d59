#pragma once

#include <chrono>
#include <string>

#include "orvex/values.h"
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
  // The entry point of a put: runs "afterPut", then sends the put's options
  // with "payload" set (and a "myseq" if they had none) as a command.
  void add(const Values& payload, const Values& options);
  // Sends the fetch command (with the hooks, so history can add a ticket).
  void fetch();

  void onConnect() override;
  void onInput(const char* begin, const char* end) override;
  void onDrop() override;

 protected:
  int getLength(const std::string& buffer) override;
  std::string decapitate(const std::string& buffer) override;
  std::string getPacket(const std::string& buffer) override;
  std::string getBuffer(const std::string& buffer) override;

 private:
  void share();
  void insertBindCommandInWriteQueue();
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
};

}  // namespace orvex::outbox
