#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "orvex/thread_annotations.h"

namespace orvex::kova {

// A fixed set of threads that run the Kit's asynchronous work: its
// asynchronous calls, their key-wait continuations and its answers to key
// requests. Nothing a task throws leaves the task (it is logged).
//
// join() waits for every task posted so far, for the tasks those post, and
// for every timer armed on executor(); so whoever arms timers must cancel
// them first (those of postAfter are cancelled by join itself: their tasks
// never run). The threads then end. The destructor joins.
//
// Owned by KovaKit::Impl. A fixed Boost.Asio pool, not the session layer's
// WorkerGroup: the key waits' timers need its executor, and no task here
// blocks for long (a wait for a key holds no thread), so a few threads
// serve any load (see docs/architecture.md, threads).
class TaskPool {
 public:
  explicit TaskPool(std::size_t threads);
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  ~TaskPool();

  // Runs `task` on a pool thread. IllegalStateException "Task pool has been
  // joined." once join() has started.
  void post(std::function<void()> task);

  // Runs `task` on a pool thread once `delay` has passed, unless join()
  // starts first. Throws as post().
  void postAfter(std::chrono::milliseconds delay, std::function<void()> task);

  boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

  // Must not be called from a pool thread.
  void join();

 private:
  boost::asio::thread_pool pool_;
  Mutex lock_;
  bool joining_ KOVA_GUARDED_BY(lock_) = false;
  std::set<std::shared_ptr<boost::asio::steady_timer>> timers_ KOVA_GUARDED_BY(lock_);
};

}  // namespace orvex::kova
