#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "orvex/exception.h"
#include "orvex/thread_annotations.h"

namespace orvex {

// A thread-safe keyed store whose entries can be waited for before they have
// a value, and whose values read as timed out `ttl` seconds after they were
// set (ttl -1: never).
//
// Each key has a Monitor, created on first lookup and kept until remove().
// Monitors are shared: a MonitorRef returned by operator[] keeps its monitor
// alive, so remove() while another thread waits or holds a reference is safe
// (the waiters are woken with InterruptedException). The map lock is held only
// for structural changes, never while waiting.
template <typename K, typename V>
class CacheMap {
 public:
  ORVEX_DECLARE_EXCEPTION(TimeoutException);
  ORVEX_DECLARE_EXCEPTION(InterruptedException);

  class Monitor {
   public:
    Monitor(long ttl, bool interrupted) : ttl_(ttl), closed_(interrupted) {}
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    // True when a value is present; expiry is not considered.
    explicit operator bool() const {
      MutexLock guard(lock_);
      return value_ != nullptr;
    }

    // The value without any test; only valid when a value is present.
    operator V&() {  // NOLINT
      MutexLock guard(lock_);
      return *value_;
    }

    // Publishes a value (replacing and destroying any previous one) and wakes
    // every waiter.
    void set(std::unique_ptr<V> value) {
      {
        MutexLock guard(lock_);
        value_ = std::move(value);
        setTime_ = static_cast<long>(std::time(nullptr));
      }
      signal_.notify_all();
    }

    // The value; NoSuchElementException "No such element." when there is
    // none, TimeoutException "CacheMap timed out." when it is older than ttl.
    // Never blocks. The reference stays valid until the next set().
    V& get() {
      MutexLock guard(lock_);
      if (!value_) throw NoSuchElementException("No such element.");
      if (ttl_ != -1 && static_cast<long>(std::time(nullptr)) - setTime_ > ttl_) {
        throw TimeoutException("CacheMap timed out.");
      }
      return *value_;
    }

    // Blocks until a value is present and returns it (expiry not considered).
    // InterruptedException "Monitor interrupted." when woken by interrupt()
    // or removal without a value.
    V& wait() {
      UniqueLock guard(lock_);
      const auto generation = interrupts_;
      signal_.wait(guard, [&]() KOVA_REQUIRES(lock_) {
        return value_ || closed_ || interrupts_ != generation;
      });
      if (!value_) throw InterruptedException("Monitor interrupted.");
      return *value_;
    }

    // As wait(), but gives up after `limit` with TimeoutException.
    V& wait(std::chrono::milliseconds limit) {
      UniqueLock guard(lock_);
      const auto generation = interrupts_;
      const bool woken = signal_.wait_for(guard, limit, [&]() KOVA_REQUIRES(lock_) {
        return value_ || closed_ || interrupts_ != generation;
      });
      if (value_) return *value_;
      if (!woken) throw TimeoutException("Timed out waiting for a value.");
      throw InterruptedException("Monitor interrupted.");
    }

    // Wakes the threads waiting now; they throw InterruptedException unless a
    // value is present. With `close`, later waits without a value throw too.
    void interrupt(bool close = false) {
      {
        MutexLock guard(lock_);
        ++interrupts_;
        closed_ = closed_ || close;
      }
      signal_.notify_all();
    }

   private:
    mutable Mutex lock_;
    std::condition_variable signal_;
    std::unique_ptr<V> value_ KOVA_GUARDED_BY(lock_);
    long setTime_ KOVA_GUARDED_BY(lock_) = -1;
    const long ttl_;
    unsigned long interrupts_ KOVA_GUARDED_BY(lock_) = 0;
    bool closed_ KOVA_GUARDED_BY(lock_);
  };

  // A shared handle on one key's monitor, with the monitor's operations.
  // Assigning a V stores the value (cache[key] = value).
  class MonitorRef {
   public:
    explicit MonitorRef(std::shared_ptr<Monitor> monitor) : monitor_(std::move(monitor)) {}
    MonitorRef(const MonitorRef&) = default;
    MonitorRef& operator=(const MonitorRef&) = delete;

    explicit operator bool() const { return static_cast<bool>(*monitor_); }
    // The value without any test; only valid when a value is present.
    operator V&() const { return static_cast<V&>(*monitor_); }  // NOLINT
    MonitorRef& operator=(const V& value) {
      monitor_->set(std::make_unique<V>(value));
      return *this;
    }
    MonitorRef& operator=(V&& value) {
      monitor_->set(std::make_unique<V>(std::move(value)));
      return *this;
    }
    void set(std::unique_ptr<V> value) const { monitor_->set(std::move(value)); }
    V& get() const { return monitor_->get(); }
    V& wait() const { return monitor_->wait(); }
    V& wait(std::chrono::milliseconds limit) const { return monitor_->wait(limit); }
    const std::shared_ptr<Monitor>& monitor() const { return monitor_; }

   private:
    std::shared_ptr<Monitor> monitor_;
  };

  CacheMap() : CacheMap(-1) {}
  // IllegalArgumentException "ttl cannot be less than -1" for ttl < -1.
  explicit CacheMap(long ttl) : ttl_(ttl) {
    if (ttl < -1) throw IllegalArgumentException("ttl cannot be less than -1");
  }
  CacheMap(const CacheMap&) = delete;
  CacheMap& operator=(const CacheMap&) = delete;

  // The key's monitor, created empty when the key is new. Never blocks on the
  // value.
  MonitorRef operator[](const K& key) {
    MutexLock guard(lock_);
    auto& slot = entries_[key];
    if (!slot) slot = std::make_shared<Monitor>(ttl_, interrupted_);
    return MonitorRef(slot);
  }

  // The key's monitor when the key has one; never creates one.
  std::optional<MonitorRef> find(const K& key) const {
    MutexLock guard(lock_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return MonitorRef(it->second);
  }

  std::size_t size() const {
    MutexLock guard(lock_);
    return entries_.size();
  }

  // Keys of all monitors in key order, valued or not.
  std::vector<K> keys() const {
    MutexLock guard(lock_);
    std::vector<K> result;
    result.reserve(entries_.size());
    for (const auto& entry : entries_) result.push_back(entry.first);
    return result;
  }

  // Erases the key's monitor; threads waiting on it are woken with
  // InterruptedException. No effect when the key is absent.
  void remove(const K& key) {
    std::shared_ptr<Monitor> removed;
    {
      MutexLock guard(lock_);
      auto it = entries_.find(key);
      if (it == entries_.end()) return;
      removed = std::move(it->second);
      entries_.erase(it);
    }
    removed->interrupt(true);
  }

  // Wakes every waiter of the map with InterruptedException, and makes every
  // later wait on a monitor without a value throw at once. Used on shutdown.
  void interruptAll() {
    std::vector<std::shared_ptr<Monitor>> monitors;
    {
      MutexLock guard(lock_);
      interrupted_ = true;
      for (const auto& entry : entries_) monitors.push_back(entry.second);
    }
    for (const auto& monitor : monitors) monitor->interrupt(true);
  }

 private:
  mutable Mutex lock_;
  std::map<K, std::shared_ptr<Monitor>> entries_ KOVA_GUARDED_BY(lock_);
  bool interrupted_ KOVA_GUARDED_BY(lock_) = false;
  const long ttl_;
};

}  // namespace orvex
