#pragma once

#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "outbox/io_listener.h"

namespace orvex::outbox {

// A TCP connection with a worker thread of its own. The worker runs the
// event loop: every socket operation, every completion, every listener call
// and every posted task happens there, one at a time and in order, so the
// owning endpoint needs no locks for its link state. (One of the library's
// three kinds of thread set, see docs/architecture.md: one thread per link,
// since a link's work must stay in order.)
//
// connect(), write() and both post() forms only hand work to the loop and may
// be called from any thread; close() touches the socket and must be called on
// the worker thread (from a posted task). Exceptions that escape a listener
// call, a completion or a task are caught on the worker thread and logged at
// level 5; the loop carries on.
//
// Lifetime: the listener must outlive the wrapper. shutdown() (also run by
// the destructor) stops the loop and joins the worker thread; an owner whose
// listener methods use its own members calls shutdown() first thing in its
// destructor. Neither may be called on the worker thread itself.
class IOWrapper {
 public:
  // Largest number of bytes handed to onInput per completion.
  static constexpr std::size_t READ_BLOCK_SIZE = 64 * 1024;

  explicit IOWrapper(IOListener& listener);
  IOWrapper(IOWrapper&&) noexcept;
  IOWrapper& operator=(IOWrapper&&) noexcept;
  IOWrapper(const IOWrapper&) = delete;
  IOWrapper& operator=(const IOWrapper&) = delete;
  ~IOWrapper();

  // Logs the attempt and, on the worker thread, closes any previous socket,
  // resolves `host` (IPv4/IPv6 literal or host name) and connects. The
  // worker does nothing else until the attempt ends. Success: onConnect(),
  // then reading starts. Failure: a log line, then onDrop().
  void connect(std::string host, int port);
  // Queues `data`; writes run one at a time in the order queued. `done` is
  // called on the worker thread with a default error code once all bytes are
  // written, or with std::errc::connection_aborted when the link is down or
  // goes down first.
  void write(std::string data, const std::function<void(std::error_code)>& done);
  // Closes the socket and fails every queued write with connection_aborted.
  // The worker keeps running; connect() may be called again. Worker thread
  // only.
  void close();
  // Like close(), then reports the lost link: onDrop() follows exactly once
  // (posted), and completions of the closed socket are ignored. For an owner
  // that gives up on a link itself. Worker thread only.
  void drop();
  // Why the last connection attempt failed or the last link was lost, in
  // words with the address ("Could not connect to HOST:PORT (error)");
  // empty before any failure. Worker thread only.
  const std::string& lastFailure() const;
  // Runs `task` on the worker thread, after everything posted before it.
  void post(std::function<void()> task);
  // Runs `task` on the worker thread once `delayMs` milliseconds have passed
  // (never on the calling thread, even for 0).
  void post(std::function<void()> task, long delayMs);

  // Stops the loop and joins the worker thread; pending tasks, timers and
  // write completions are dropped without being run. A connect attempt in
  // progress is waited for (on loopback or a refusing host it ends at once;
  // an unreachable host can hold it until the system's connect time-out).
  // Idempotent.
  void shutdown();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::outbox
