#pragma once

// Locks the compiler can check. A member declared KOVA_GUARDED_BY(mutex_)
// may be read or written only while `mutex_` is held; a function declared
// KOVA_REQUIRES(mutex_) may be called only with it held. Clang proves both
// at compile time with -Wthread-safety (the "thread-safety" preset builds the
// library, the servers and the CLI that way, with those warnings as errors);
// other compilers see plain declarations. libstdc++'s std::mutex carries no
// annotations, so shared state is guarded by the Mutex below, locked through
// MutexLock (a scope) or UniqueLock (a scope that can unlock, relock and wait
// on a std::condition_variable). Both compile to the std::mutex calls they
// wrap.
//
// The library's own classes use these, public headers with shared state
// (CacheMap, Hooks, Notifier) too, which is why this header is public; an
// application may use them or ignore them.
//
// Where a lock is handed from one function to another in a way the analysis
// cannot follow, the narrowest function says KOVA_NO_THREAD_SAFETY_ANALYSIS
// with a comment why. A predicate passed to a condition wait runs with the
// lock held but is a function of its own to the analysis: write it as
// `[this]() KOVA_REQUIRES(mutex_) { ... }`.

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KOVA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KOVA_THREAD_ANNOTATION(x)
#endif

#define KOVA_CAPABILITY(x) KOVA_THREAD_ANNOTATION(capability(x))
#define KOVA_SCOPED_CAPABILITY KOVA_THREAD_ANNOTATION(scoped_lockable)
#define KOVA_GUARDED_BY(x) KOVA_THREAD_ANNOTATION(guarded_by(x))
#define KOVA_PT_GUARDED_BY(x) KOVA_THREAD_ANNOTATION(pt_guarded_by(x))
#define KOVA_REQUIRES(...) KOVA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KOVA_EXCLUDES(...) KOVA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define KOVA_ACQUIRE(...) KOVA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KOVA_RELEASE(...) KOVA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KOVA_TRY_ACQUIRE(...) KOVA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define KOVA_ASSERT_CAPABILITY(x) KOVA_THREAD_ANNOTATION(assert_capability(x))
#define KOVA_RETURN_CAPABILITY(x) KOVA_THREAD_ANNOTATION(lock_returned(x))
#define KOVA_NO_THREAD_SAFETY_ANALYSIS KOVA_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace orvex {

// A std::mutex the analysis knows. Lockable, so std::lock_guard and
// std::scoped_lock work too, though unchecked: prefer MutexLock.
class KOVA_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() KOVA_ACQUIRE() { mutex_.lock(); }
  void unlock() KOVA_RELEASE() { mutex_.unlock(); }
  bool try_lock() KOVA_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class UniqueLock;
  std::mutex mutex_;
};

// Holds `mutex` for its scope, like std::lock_guard.
class KOVA_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) KOVA_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() KOVA_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// Holds `mutex` for its scope, like std::unique_lock: it may be unlocked and
// locked again, and it is the lock a std::condition_variable waits with
// (`cv.wait(lock, ...)`: the wait releases and retakes the mutex inside, so
// the mutex is held again when it returns, as the analysis assumes).
class KOVA_SCOPED_CAPABILITY UniqueLock : public std::unique_lock<std::mutex> {
 public:
  explicit UniqueLock(Mutex& mutex) KOVA_ACQUIRE(mutex)
      : std::unique_lock<std::mutex>(mutex.mutex_) {}
  ~UniqueLock() KOVA_RELEASE() = default;
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() KOVA_ACQUIRE() { std::unique_lock<std::mutex>::lock(); }
  void unlock() KOVA_RELEASE() { std::unique_lock<std::mutex>::unlock(); }
};

}  // namespace orvex
