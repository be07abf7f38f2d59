#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kova/nonce.h"
#include "orvex/exception.h"
#include "orvex/kova_exceptions.h"
#include "orvex/thread_annotations.h"
#include "orvex/values.h"

namespace orvex::kova {

// Rejects protected messages whose (key ID, sender, nonce) was already
// accepted, and those whose nonce is too old to judge: one sliding window per
// key ID and sender. Windows are per sender because anyone may sign messages
// under any key ID: a message that opens under a key another user planted
// must not use up the nonces of the key's real owner. A window without a
// sender (state of an older version) applies to every sender of its key.
//
// All checks and resets run under one lock, so the test and the recording of
// a nonce are atomic: concurrent decryptions of one message accept it at most
// once.
//
// A window remembers when a nonce was last checked against it, so that
// windows of keys long gone can be dropped (dropExpired) at a cost that does
// not depend on how many windows are held.
class ReplayProtector {
 public:
  // The public classes (orvex/kova_exceptions.h), under the names they have
  // here.
  using ReplayException = ::orvex::kova::ReplayException;
  using NonceOutsideReplayWindowException = ::orvex::kova::NonceOutsideReplayWindowException;

  // The window of one key: remembers which of the `size` nonces
  // highest - size + 1 ... highest were accepted, in a ring of bits indexed by
  // the nonce modulo the size. Not locked: the protector guards it.
  class ReplayWindow {
   public:
    // All slots clear, highest 0. IllegalArgumentException for size 0.
    explicit ReplayWindow(unsigned int size);

    // Accepts and records the nonce, or throws without changing anything:
    // NonceOutsideReplayWindowException "Nonce is outside the range of the
    // replay window." when it is `size` or more below the highest,
    // ReplayException "Nonce has already been used." when it was accepted.
    void check(const Nonce& nonce);
    // Throws as check() would, changing nothing.
    void test(const Nonce& nonce) const;

    // Back to the start state: every nonce becomes acceptable again.
    void reset();

    // Makes this window also reject every nonce that `other` rejects.
    void absorb(const ReplayWindow& other);

    unsigned int size() const { return size_; }
    unsigned long highest() const { return highest_; }
    const std::vector<bool>& slots() const { return slots_; }

    // A window in a saved state. IllegalArgumentException when the slots do
    // not match the size.
    static ReplayWindow restored(unsigned int size, unsigned long highest, std::vector<bool> slots);

    // Records a nonce as accepted, whatever the window held.
    void record(unsigned long nonce);

   private:
    bool tooOld(unsigned long nonce) const { return nonce < highest_ && highest_ - nonce >= size_; }

    unsigned int size_;
    std::vector<bool> slots_;
    unsigned long highest_ = 0;
  };

  // What save() wrote, checked and decoded, ready for restore().
  struct Snapshot {
    struct Saved {
      std::string keyID;
      std::string sender;  // empty: every sender
      ReplayWindow window;
      std::optional<std::int64_t> lastCheck;  // absent in older state
    };
    std::vector<Saved> windows;
  };

  // Wall-clock time in seconds since the epoch.
  using WallClock = std::function<std::int64_t()>;
  static std::int64_t systemNow();

  // IllegalArgumentException "Replay window size must be at least 1." for a
  // size below 1. `clock` tells when nonces are checked.
  explicit ReplayProtector(int windowSize, WallClock clock = systemNow);
  ReplayProtector(const ReplayProtector&) = delete;
  ReplayProtector& operator=(const ReplayProtector&) = delete;

  // Checks the nonce against the window of the key and sender (made on first
  // use) and records it; throws as ReplayWindow::check. A window of the key
  // without a sender must accept it too.
  void check(const std::string& keyID, const Nonce& nonce, const std::string& sender = {});

  // Records a nonce accepted earlier (read back from a journal); never throws
  // for a replay.
  // `when`: when it was accepted, if known.
  void recordAccepted(const std::string& keyID, const std::string& sender, const Nonce& nonce,
                      std::optional<std::int64_t> when = std::nullopt);

  // Drops the windows not checked for `keepFor` seconds whose key ID is not
  // `held` (a held key's windows stay as long as the key); returns how many
  // went. Costs the number of windows dropped, not of the windows held.
  std::size_t dropExpired(std::int64_t keepFor,
                          const std::function<bool(const std::string& keyID)>& held);
  // Drops every window of each key ID.
  void forget(const std::vector<std::string>& keyIDs);
  std::size_t size() const;

  // Resets every window / every window of the key.
  void reset();
  void reset(const std::string& keyID);

  int windowSize() const { return windowSize_; }

  // Every window as a record (size, highest nonce, slots).
  Values save() const;

  // Checks and decodes a record of save(). IllegalArgumentException naming
  // the fault when it is malformed.
  static Snapshot parse(const Values& record);

  // Adds saved windows: each keeps its saved size and rejects every nonce it
  // rejected when saved. A key that has a window here already gets one that
  // rejects what either rejects.
  void restore(const Snapshot& snapshot);

 private:
  using Slot = std::pair<std::string, std::string>;  // key ID, sender
  // When a window was last checked, indexed by time; with lock_ held.
  void touchLocked(const Slot& slot, std::int64_t when) KOVA_REQUIRES(lock_);
  void eraseLocked(std::map<Slot, std::shared_ptr<ReplayWindow>>::iterator window)
      KOVA_REQUIRES(lock_);

  const int windowSize_;
  const WallClock clock_;
  mutable Mutex lock_;
  std::map<Slot, std::shared_ptr<ReplayWindow>> windows_ KOVA_GUARDED_BY(lock_);
  std::map<Slot, std::int64_t> lastCheck_ KOVA_GUARDED_BY(lock_);
  std::set<std::pair<std::int64_t, Slot>> byLastCheck_ KOVA_GUARDED_BY(lock_);
};

}  // namespace orvex::kova
