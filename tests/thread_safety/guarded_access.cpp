// Compiled by clang with -Wthread-safety as errors by the kova_thread_safety_*
// tests. As it stands every guarded access holds the lock and the file
// compiles; each KOVA_MISUSE case adds one access the analysis must refuse,
// so the checked build cannot quietly stop checking.
#include <condition_variable>

#include "orvex/thread_annotations.h"

namespace {

class Counter {
 public:
  int read() {
    orvex::MutexLock lock(mutex_);
    return value_;
  }

  void add() {
    orvex::UniqueLock lock(mutex_);
    bump();
    lock.unlock();
    lock.lock();
    bump();
  }

  void waitClosed() {
    orvex::UniqueLock lock(mutex_);
    closedChanged_.wait(lock, [this]() KOVA_REQUIRES(mutex_) { return closed_; });
  }

#if KOVA_MISUSE == 1
  int readUnlocked() { return value_; }
#elif KOVA_MISUSE == 2
  void writeAfterUnlock() {
    orvex::UniqueLock lock(mutex_);
    lock.unlock();
    value_ = 0;
  }
#elif KOVA_MISUSE == 3
  void bumpUnlocked() { bump(); }
#elif KOVA_MISUSE == 4
  void waitWithPlainPredicate() {
    orvex::UniqueLock lock(mutex_);
    closedChanged_.wait(lock, [this] { return closed_; });
  }
#endif

 private:
  void bump() KOVA_REQUIRES(mutex_) { ++value_; }

  orvex::Mutex mutex_;
  std::condition_variable closedChanged_;
  int value_ KOVA_GUARDED_BY(mutex_) = 0;
  bool closed_ KOVA_GUARDED_BY(mutex_) = false;
};

}  // namespace

int main() {
  Counter counter;
  counter.add();
  return counter.read() == 2 ? 0 : 1;
}
