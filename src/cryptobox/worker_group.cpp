#include "cryptobox/worker_group.h"

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>

#include "orvex/log.h"

namespace orvex::cryptobox {

WorkerGroup::WorkerGroup(std::size_t maxThreads, std::size_t maxQueued, std::size_t keepIdle)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads), maxQueued_(maxQueued), keepIdle_(keepIdle) {}

WorkerGroup::~WorkerGroup() { close(); }

WorkerGroup::Submitted WorkerGroup::submit(std::function<void()> run,
                                           std::function<void()> dropped) {
  reap();
  MutexLock lock(mutex_);
  if (closed_) return Submitted::kClosed;
  Task task{std::move(run), std::move(dropped)};
  if (idle_ > 0) {
    // Idle threads exist only while the queue is empty, so the woken thread
    // takes this very task (or, should a busy thread take it first, goes
    // back to waiting).
    queue_.push_back(std::move(task));
    --idle_;
    ++active_;
    ++handovers_;
    handedOver_.notify_one();
    return Submitted::kRunning;
  }
  if (active_ < maxThreads_) {
    const Threads::iterator slot = threads_.emplace(threads_.end());
    try {
      // The new thread touches its slot only under mutex_, which is held
      // here until the slot holds it.
      *slot = std::thread(&WorkerGroup::work, this, slot, std::move(task));
    } catch (const std::system_error& e) {
      threads_.erase(slot);
      Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_LOCAL,
               std::string("Could not start a session-layer thread. (") + e.what() + ")");
      return Submitted::kFull;
    }
    ++active_;
    return Submitted::kRunning;
  }
  if (waiting() >= maxQueued_) return Submitted::kFull;
  queue_.push_back(std::move(task));
  return Submitted::kQueued;
}

void WorkerGroup::work(Threads::iterator self, Task first) {
  runSafely(first);
  first = Task();  // release what the task captured before waiting for more
  for (;;) {
    Task next;
    {
      UniqueLock lock(mutex_);
      while (!closed_ && queue_.empty() && idle_ < keepIdle_) {
        if (!awaitHandover(lock)) break;
      }
      if (closed_ || queue_.empty()) {
        --active_;
        // After close() the closing thread joins this one.
        if (!closed_) finished_.push_back(self);
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    runSafely(next);
  }
}

bool WorkerGroup::awaitHandover(UniqueLock& lock) {
  --active_;
  ++idle_;
  handedOver_.wait(lock, [&]() KOVA_REQUIRES(mutex_) { return closed_ || handovers_ > 0; });
  if (handovers_ > 0) {
    // submit() has counted this thread as running again.
    --handovers_;
    return true;
  }
  --idle_;
  ++active_;  // undone by the caller on its way out
  return false;
}

void WorkerGroup::runSafely(const Task& task) {
  try {
    if (task.run) task.run();
  } catch (const std::exception& e) {
    Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_LOCAL,
             std::string("Failure on a session-layer thread. (") + e.what() + ")");
  } catch (...) {
    Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_LOCAL, "Failure on a session-layer thread.");
  }
}

void WorkerGroup::reap() {
  Threads done;
  {
    MutexLock lock(mutex_);
    for (const Threads::iterator& thread : finished_) done.splice(done.end(), threads_, thread);
    finished_.clear();
  }
  // These threads have left work(): joining them does not wait for a task.
  for (std::thread& thread : done) thread.join();
}

void WorkerGroup::close() {
  std::deque<Task> dropped;
  Threads threads;
  {
    MutexLock lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
    threads.splice(threads.end(), threads_);
    finished_.clear();
  }
  handedOver_.notify_all();
  for (const Task& task : dropped) {
    try {
      if (task.dropped) task.dropped();
    } catch (const std::exception& e) {
      Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_LOCAL,
               std::string("Failure while dropping a session-layer task. (") + e.what() + ")");
    }
  }
  for (std::thread& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

std::size_t WorkerGroup::running() const {
  MutexLock lock(mutex_);
  return active_;
}

std::size_t WorkerGroup::idle() const {
  MutexLock lock(mutex_);
  return idle_;
}

std::size_t WorkerGroup::queued() const {
  MutexLock lock(mutex_);
  return waiting();
}

std::size_t WorkerGroup::waiting() const {
  // Tasks handed to woken idle threads sit in the queue until those threads
  // take them; they are not waiting for a thread.
  return queue_.size() - std::min(queue_.size(), handovers_);
}

}  // namespace orvex::cryptobox
