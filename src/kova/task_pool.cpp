/*
 * Runs tasks on a fixed Boost.Asio thread pool, and wraps each one in runLogged so that an
 * exception is logged instead of escaping the pool thread. post and postAfter both check joining_
 * under lock_, so they refuse new work once join has begun. postAfter keeps each timer in timers_
 * until its handler runs; that is what lets join cancel any delays still pending.
 */
#include "kova/task_pool.h"

#include <boost/asio/post.hpp>
#include <exception>

#include "orvex/exception.h"
#include "orvex/log.h"

namespace orvex::kova {

TaskPool::TaskPool(std::size_t threads) : pool_(threads) {}

TaskPool::~TaskPool() { join(); }

namespace {

const std::string JOINED = "Task pool has been joined.";

void runLogged(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_LOCAL, std::string("Kit task failed: ") + e.what());
  } catch (...) {
    Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_LOCAL, "Kit task failed.");
  }
}

}  // namespace

void TaskPool::post(std::function<void()> task) {
  MutexLock guard(lock_);
  if (joining_) throw IllegalStateException(JOINED);
  boost::asio::post(pool_, [task = std::move(task)] { runLogged(task); });
}

void TaskPool::postAfter(std::chrono::milliseconds delay, std::function<void()> task) {
  MutexLock guard(lock_);
  if (joining_) throw IllegalStateException(JOINED);
  auto timer = std::make_shared<boost::asio::steady_timer>(pool_.get_executor(), delay);
  // Kept in timers_ only so that join can find it and cancel it; the handler's captured copy keeps
  // the timer alive.
  timers_.insert(timer);
  timer->async_wait([this, timer, task = std::move(task)](const boost::system::error_code& error) {
    {
      MutexLock erasing(lock_);
      timers_.erase(timer);
    }
    // A cancelled timer calls its handler with operation_aborted, so the tasks of delays that join
    // cancels never run.
    if (!error) runLogged(task);
  });
}

void TaskPool::join() {
  {
    MutexLock guard(lock_);
    joining_ = true;
    // Delayed tasks are retries and checks that no longer matter once the
    // owner goes away; waiting them out would only delay it.
    for (const auto& timer : timers_) timer->cancel();
  }
  // Waits for every queued task, including the handlers of the timers cancelled above.
  pool_.join();
}

}  // namespace orvex::kova
