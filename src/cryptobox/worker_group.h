#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "orvex/thread_annotations.h"

namespace orvex::cryptobox {

// Threads owned by one object, so that none outlives what it uses.
//
// A submitted task runs on a thread of the group: on an idle thread when one
// waits, else on a new thread while fewer than `maxThreads` run, otherwise it
// waits in a queue of at most `maxQueued` tasks for the next thread that
// becomes free. When the queue is empty, up to `keepIdle` threads stay and
// wait for the next task; the others end, and a finished thread is joined at
// the next submit. Keeping a few threads matters for latency: a new thread
// starts behind everything else the scheduler runs (milliseconds on a busy
// machine) and pays its first-use costs (stack, allocator arena, the crypto
// library's per-thread state) on the critical path, where an idle thread is
// woken at once. close() stops taking tasks, drops the queued ones (calling
// their `dropped` function on the closing thread) and joins every thread;
// whoever owns what the tasks use wakes their waits before. Nothing a task
// throws leaves its thread.
//
// All operations may run on any thread, except that close() and the
// destructor must not run on a thread of the group itself.
//
// Owned by the session layer (its send and receive paths), whose tasks may
// block for a handshake or a certificate: hence the growth up to a bound
// and the bounded queue, where the Kit's fixed TaskPool serves tasks that
// never block for long (see docs/architecture.md, threads).
class WorkerGroup {
 public:
  enum class Submitted { kRunning, kQueued, kClosed, kFull };

  WorkerGroup(std::size_t maxThreads, std::size_t maxQueued, std::size_t keepIdle = 0);
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;
  ~WorkerGroup();  // close()

  // kRunning or kQueued when the task was taken; kClosed or kFull when it was
  // not (it is then neither run nor dropped).
  Submitted submit(std::function<void()> run, std::function<void()> dropped = {});

  // Idempotent; a second caller returns at once.
  void close();

  // Threads running tasks now (or woken to run one).
  std::size_t running() const;
  // Threads waiting for a task.
  std::size_t idle() const;
  std::size_t queued() const;

 private:
  struct Task {
    std::function<void()> run;
    std::function<void()> dropped;
  };
  using Threads = std::list<std::thread>;

  void work(Threads::iterator self, Task first);
  // Waits as an idle thread until a task is handed over (true) or the group
  // closes (false).
  bool awaitHandover(UniqueLock& lock) KOVA_REQUIRES(mutex_);
  static void runSafely(const Task& task);
  std::size_t waiting() const KOVA_REQUIRES(mutex_);
  void reap();

  const std::size_t maxThreads_;
  const std::size_t maxQueued_;
  const std::size_t keepIdle_;
  mutable Mutex mutex_;
  std::condition_variable handedOver_;       // with mutex_
  bool closed_ KOVA_GUARDED_BY(mutex_) = false;
  std::size_t active_ KOVA_GUARDED_BY(mutex_) = 0;
  std::size_t idle_ KOVA_GUARDED_BY(mutex_) = 0;
  std::size_t handovers_ KOVA_GUARDED_BY(mutex_) = 0;  // idle threads woken
  std::deque<Task> queue_ KOVA_GUARDED_BY(mutex_);
  Threads threads_ KOVA_GUARDED_BY(mutex_);
  std::vector<Threads::iterator> finished_ KOVA_GUARDED_BY(mutex_);
};

}  // namespace orvex::cryptobox
