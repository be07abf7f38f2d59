#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kova/nonce.h"
#include "orvex/exception.h"
#include "orvex/kova_exceptions.h"
#include "orvex/values.h"

namespace orvex::kova {

// Rejects protected messages whose (key ID, nonce) was already accepted, and
// those whose nonce is too old to judge: one sliding window per key ID.
//
// All checks and resets run under one lock, so the test and the recording of
// a nonce are atomic: concurrent decryptions of one message accept it at most
// once.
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

   private:
    void record(unsigned long nonce);
    bool tooOld(unsigned long nonce) const { return nonce < highest_ && highest_ - nonce >= size_; }

    unsigned int size_;
    std::vector<bool> slots_;
    unsigned long highest_ = 0;
  };

  // What save() wrote, checked and decoded, ready for restore().
  struct Snapshot {
    std::vector<std::pair<std::string, ReplayWindow>> windows;  // key ID, window
  };

  // IllegalArgumentException "Replay window size must be at least 1." for a
  // size below 1.
  explicit ReplayProtector(int windowSize);
  ReplayProtector(const ReplayProtector&) = delete;
  ReplayProtector& operator=(const ReplayProtector&) = delete;

  // Checks the nonce against the key's window (made on first use) and records
  // it; throws as ReplayWindow::check.
  void check(const std::string& keyID, const Nonce& nonce);

  // Resets every window / the key's window if it has one.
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
  const int windowSize_;
  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<ReplayWindow>> windows_;  // guarded by lock_
};

}  // namespace orvex::kova
