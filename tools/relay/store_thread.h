#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <condition_variable>
#include <functional>
#include <thread>

#include "orvex/thread_annotations.h"

namespace orvex::relay {

// A thread that runs one job at a time for the event loop, and tells the
// loop when a job is done by posting to it. The relay keeps a batch of puts
// here while its loop reads the next one. Nothing a job throws leaves the
// thread (it is logged). The destructor waits for the job running, then
// joins; the completion of a job not yet posted is then dropped.
class StoreThread {
 public:
  StoreThread();
  StoreThread(const StoreThread&) = delete;
  StoreThread& operator=(const StoreThread&) = delete;
  ~StoreThread();

  // Runs `job` on the thread, then posts `done` to `loop`. Only when no job
  // is running: the owner gives the next one once `done` has run or wait()
  // has returned.
  void run(std::function<void()> job, boost::asio::any_io_executor loop,
           std::function<void()> done);
  // Blocks until the job given last has ended; at once when none runs. Its
  // `done` is still posted, to be ignored by whoever waited.
  void wait();

 private:
  void loop();

  Mutex lock_;
  std::condition_variable changed_;
  std::function<void()> job_ KOVA_GUARDED_BY(lock_);
  boost::asio::any_io_executor executor_ KOVA_GUARDED_BY(lock_);
  std::function<void()> done_ KOVA_GUARDED_BY(lock_);
  bool running_ KOVA_GUARDED_BY(lock_) = false;
  bool stop_ KOVA_GUARDED_BY(lock_) = false;
  std::thread thread_;  // last: starts once the rest is made
};

}  // namespace orvex::relay
