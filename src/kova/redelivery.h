#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kova/peer_link.h"
#include "orvex/thread_annotations.h"
#include "orvex/values.h"

namespace orvex::kova {

// Sends one key-sharing payload until the message service has stored it.
//
// A put the service refuses (its store is unavailable: "internal error"),
// one whose sending fails, or one it has not acknowledged within
// ACK_PATIENCE is sent again after a pause that starts at FIRST_PAUSE and
// doubles up to MAX_PAUSE, for as long as the payload is still wanted and
// its deadline has not passed. The first such failure is logged once, at
// warning level; later ones are not. A put that is merely slow is not lost
// by sending again: whichever copy the service stores first ends the
// retries, and the receiving side answers a repeated request once.
//
// Objects live in shared pointers held by their pending callbacks and
// timers; the owner keeps one to ask refusal(). Thread-safe.
class Redelivery : public std::enable_shared_from_this<Redelivery> {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  // Runs a task after a delay on another thread; throws when it cannot
  // (the owner is going away), which ends the retries.
  using PostAfter = std::function<void(std::chrono::milliseconds, std::function<void()>)>;

  static constexpr std::chrono::milliseconds FIRST_PAUSE{250};
  static constexpr std::chrono::milliseconds MAX_PAUSE{2000};
  static constexpr std::chrono::milliseconds ACK_PATIENCE{2000};

  struct Parameters {
    PeerLink* peer = nullptr;  // must outlive every pending callback
    PostAfter postAfter;
    std::string to;
    Values payload;
    std::string what;  // for the log line: "Key request for key K to U"
    Deadline deadline;
    // Asked before each new copy: false ends the retries (the answer came,
    // the owner closed).
    std::function<bool()> wanted;
    // Told once when the retries end without the payload being stored.
    std::function<void()> abandoned;
  };

  // Sends the first copy on the calling thread; what sending it throws
  // passes through (and nothing is retried).
  static std::shared_ptr<Redelivery> start(Parameters parameters);

  // Why the service did not store the last copy ("internal error", "not
  // acknowledged ..."); empty once a copy is stored or while none failed.
  std::string refusal() const;
  bool stored() const;

  explicit Redelivery(Parameters parameters);

 private:
  // Sends the next copy; `first` lets what it throws through.
  void send(bool first);
  void onResult(unsigned attempt, const Values& result);
  void onFailure(unsigned attempt, const std::string& reason);
  void end();

  const Parameters p_;
  mutable Mutex lock_;
  unsigned attempt_ KOVA_GUARDED_BY(lock_) = 0;  // copies sent
  bool resolved_ KOVA_GUARDED_BY(lock_) = true;  // the last copy's fate is known
  bool stored_ KOVA_GUARDED_BY(lock_) = false;
  bool over_ KOVA_GUARDED_BY(lock_) = false;
  bool warned_ KOVA_GUARDED_BY(lock_) = false;
  std::string refusal_ KOVA_GUARDED_BY(lock_);
  std::chrono::milliseconds pause_ KOVA_GUARDED_BY(lock_);  // before the next copy
};

}  // namespace orvex::kova
