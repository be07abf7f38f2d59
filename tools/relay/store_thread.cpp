/*
 * Runs jobs for the event loop on one worker thread, handing work over through fields guarded by a
 * single mutex and condition variable. run stores the job, the executor and the completion and
 * sets running_; loop takes them, runs the job without the lock, clears running_, wakes wait() and
 * posts the completion. The destructor sets stop_, which ends loop only once no job is pending.
 */
#include "store_thread.h"

#include <boost/asio/post.hpp>
#include <exception>
#include <string>
#include <utility>

#include "relay_log.h"

namespace orvex::relay {

StoreThread::StoreThread() : thread_([this] { loop(); }) {}

StoreThread::~StoreThread() {
  {
    const MutexLock hold(lock_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void StoreThread::run(std::function<void()> job, boost::asio::any_io_executor loop,
                      std::function<void()> done) {
  {
    const MutexLock hold(lock_);
    job_ = std::move(job);
    executor_ = std::move(loop);
    done_ = std::move(done);
    running_ = true;
  }
  changed_.notify_all();
}

void StoreThread::wait() {
  UniqueLock hold(lock_);
  changed_.wait(hold, [this]() KOVA_REQUIRES(lock_) { return !running_; });
}

void StoreThread::loop() {
  UniqueLock hold(lock_);
  for (;;) {
    // A job given before the stop still runs: its puts are being kept.
    changed_.wait(hold, [this]() KOVA_REQUIRES(lock_) { return running_ || stop_; });
    // Reached only with stop_ set: a pending job sets running_, which is checked first, so it
    // still runs before the thread ends.
    if (!running_) return;
    std::function<void()> job = std::move(job_);
    // The lock is let go during the job so that wait() and the destructor can take it while a long
    // job runs.
    hold.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      logLine(Severity::kError, std::string("store thread: ") + e.what());
    } catch (...) {
      logLine(Severity::kError, "store thread: unknown failure");
    }
    job = nullptr;  // what it holds goes before the loop hears it is done
    hold.lock();
    running_ = false;
    boost::asio::any_io_executor executor = std::move(executor_);
    std::function<void()> done = std::move(done_);
    job_ = nullptr;
    executor_ = nullptr;
    changed_.notify_all();
    // The state is cleared before posting, so the owner may hand over the next job as soon as done
    // runs on the loop.
    if (done) boost::asio::post(executor, std::move(done));
  }
}

}  // namespace orvex::relay
