#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace orvex::cryptobox {

// Threads owned by one object, so that none outlives what it uses.
//
// A submitted task runs on a thread of the group: on a new thread while fewer
// than `maxThreads` run, otherwise it waits in a queue of at most `maxQueued`
// tasks for the next thread that becomes free. Threads end when the queue is
// empty; a finished thread is joined at the next submit. close() stops taking
// tasks, drops the queued ones (calling their `dropped` function on the
// closing thread) and joins every thread; whoever owns what the tasks use
// wakes their waits before. Nothing a task throws leaves its thread.
//
// All operations may run on any thread, except that close() and the
// destructor must not run on a thread of the group itself.
class WorkerGroup {
 public:
  enum class Submitted { kRunning, kQueued, kClosed, kFull };

  WorkerGroup(std::size_t maxThreads, std::size_t maxQueued);
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;
  ~WorkerGroup();  // close()

  // kRunning or kQueued when the task was taken; kClosed or kFull when it was
  // not (it is then neither run nor dropped).
  Submitted submit(std::function<void()> run, std::function<void()> dropped = {});

  // Idempotent; a second caller returns at once.
  void close();

  // Threads running tasks now.
  std::size_t running() const;
  std::size_t queued() const;

 private:
  struct Task {
    std::function<void()> run;
    std::function<void()> dropped;
  };
  using Threads = std::list<std::thread>;

  void work(Threads::iterator self, Task first);
  static void runSafely(const Task& task);
  void reap();

  const std::size_t maxThreads_;
  const std::size_t maxQueued_;
  mutable std::mutex mutex_;
  bool closed_ = false;                      // guarded by mutex_
  std::size_t active_ = 0;                   // guarded by mutex_
  std::deque<Task> queue_;                   // guarded by mutex_
  Threads threads_;                          // guarded by mutex_
  std::vector<Threads::iterator> finished_;  // guarded by mutex_
};

}  // namespace orvex::cryptobox
