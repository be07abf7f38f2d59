#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <thread>

namespace kova_test {

// Runs `work` on a thread of its own until the object is dropped, for tests
// that keep hostile traffic going against a server while a well-behaved
// client is served. `work` loops until its flag turns true; the failures a
// server causes by closing a broken connection end it quietly.
class Abuser {
 public:
  explicit Abuser(std::function<void(const std::atomic<bool>&)> work)
      : thread_([work = std::move(work), this] {
          try {
            work(stop_);
          } catch (const std::exception&) {
            // the server closing a broken connection is expected
          }
        }) {}
  Abuser(const Abuser&) = delete;
  Abuser& operator=(const Abuser&) = delete;
  ~Abuser() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};  // declared first: the thread reads it at once
  std::thread thread_;
};

}  // namespace kova_test
