/*
 * Wraps a RecordStore and a UnitStore in forwarding decorators that share one Mutex, so two
 * threads can use the same underlying stores. Each override takes the lock for the whole forwarded
 * call and returns that call's result unchanged. The wrappers hold only a reference to the lock
 * and a pointer to the wrapped store, so the wrapped stores must outlive this object.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvex/thread_annotations.h"
#include "record_store.h"
#include "unit_store.h"

namespace orvex::relay {

// The relay's stores as its two threads share them: the event loop, and the
// store thread that keeps a batch of puts while the loop reads the next one
// (see Relay). Every call holds one lock, so a call from the loop while a
// batch is being kept waits for it, and the stores underneath, which are
// not thread-safe, see one call at a time.
class SharedStores {
 public:
  // lock_ is declared before records_ and units_, so it is already constructed when they bind a
  // reference to it.
  SharedStores(RecordStore& records, UnitStore& units)
      : records_(lock_, records), units_(lock_, units) {}
  // A copy's wrappers would still point at this object's lock_, so copying is ruled out.
  SharedStores(const SharedStores&) = delete;
  SharedStores& operator=(const SharedStores&) = delete;

  // Callers get the locking wrappers typed as the base interfaces, so they can be passed anywhere
  // a RecordStore or UnitStore is expected.
  RecordStore& records() { return records_; }
  UnitStore& units() { return units_; }

 private:
  class Records : public RecordStore {
   public:
    Records(Mutex& lock, RecordStore& store) : lock_(lock), store_(&store) {}
    // The lock is held for the whole store call, so a commit of a large batch blocks every other
    // call through these wrappers until it ends.
    StoreOutcome store(const std::vector<NewRecord>& records, std::int64_t createdMs) override {
      const MutexLock hold(lock_);
      return store_->store(records, createdMs);
    }
    TicketPosition position(const Address& address) override {
      const MutexLock hold(lock_);
      return store_->position(address);
    }
    std::vector<StoredRecord> after(const Address& address, std::int64_t afterTicket,
                                    std::size_t limit) override {
      const MutexLock hold(lock_);
      return store_->after(address, afterTicket, limit);
    }
    void acknowledge(const Address& address, std::int64_t ticket) override {
      const MutexLock hold(lock_);
      store_->acknowledge(address, ticket);
    }
    int purgeOlderThan(std::int64_t cutoffMs) override {
      const MutexLock hold(lock_);
      return store_->purgeOlderThan(cutoffMs);
    }

   private:
    Mutex& lock_;
    // Under the thread-safety annotation, the pointee may be touched only while lock_ is held,
    // which every method here does.
    RecordStore* const store_ KOVA_PT_GUARDED_BY(lock_);
  };

  class Units : public UnitStore {
   public:
    Units(Mutex& lock, UnitStore& store) : lock_(lock), store_(&store) {}
    void add(const std::string& tenant, const std::string& uid) override {
      const MutexLock hold(lock_);
      store_->add(tenant, uid);
    }
    bool remove(const std::string& tenant, const std::string& uid) override {
      const MutexLock hold(lock_);
      return store_->remove(tenant, uid);
    }
    bool exists(const std::string& tenant, const std::string& uid) override {
      const MutexLock hold(lock_);
      return store_->exists(tenant, uid);
    }
    void group(const std::string& tenant, const std::string& member,
               const std::string& parent) override {
      const MutexLock hold(lock_);
      store_->group(tenant, member, parent);
    }
    bool ungroup(const std::string& tenant, const std::string& member,
                 const std::string& parent) override {
      const MutexLock hold(lock_);
      return store_->ungroup(tenant, member, parent);
    }
    std::vector<std::string> members(const std::string& tenant,
                                     const std::string& parent) override {
      const MutexLock hold(lock_);
      return store_->members(tenant, parent);
    }
    // All the parents' member lists are read under one hold of the lock, so no change through
    // these wrappers slips in between them.
    std::vector<std::vector<std::string>> membersOf(const std::vector<Address>& parents) override {
      const MutexLock hold(lock_);
      return store_->membersOf(parents);
    }
    void registerPush(const std::string& tenant, const std::string& uid, const std::string& pushId,
                      bool debug) override {
      const MutexLock hold(lock_);
      store_->registerPush(tenant, uid, pushId, debug);
    }

   private:
    Mutex& lock_;
    UnitStore* const store_ KOVA_PT_GUARDED_BY(lock_);
  };

  // Declared first so it is built before the wrappers and destroyed after them.
  Mutex lock_;
  Records records_;
  Units units_;
};

}  // namespace orvex::relay
