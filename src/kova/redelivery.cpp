/*
 * Drives the resend loop of a Redelivery. send() puts one copy and arms an acknowledgement timer,
 * onResult() and onFailure() learn that copy's fate, and a failure posts the next send() after a
 * doubling pause. Every callback and timer holds a shared pointer to the object, which keeps it
 * alive until the last of them has run. The attempt number each callback captures lets only the
 * newest copy's first outcome count, and end() reports abandonment at most once, and never after a
 * copy was stored.
 */
#include "kova/redelivery.h"

#include <algorithm>

#include "core/log_text.h"
#include "orvex/callback.h"
#include "orvex/log.h"

namespace orvex::kova {
namespace {

using outbox::PutOutcome;

std::string unacknowledged() {
  return "not acknowledged within " + std::to_string(Redelivery::ACK_PATIENCE.count()) + " ms";
}

}  // namespace

Redelivery::Redelivery(Parameters parameters) : p_(std::move(parameters)), pause_(FIRST_PAUSE) {}

std::shared_ptr<Redelivery> Redelivery::start(Parameters parameters) {
  auto delivery = std::make_shared<Redelivery>(std::move(parameters));
  delivery->send(true);
  return delivery;
}

std::string Redelivery::refusal() const {
  MutexLock guard(lock_);
  return stored_ ? std::string() : refusal_;
}

bool Redelivery::stored() const {
  MutexLock guard(lock_);
  return stored_;
}

void Redelivery::send(bool first) {
  unsigned attempt = 0;
  {
    MutexLock guard(lock_);
    if (over_ || stored_) return;
    // Numbering the copy and clearing resolved_ makes the outcomes of all earlier copies stale in
    // onFailure.
    attempt = ++attempt_;
    resolved_ = false;
  }
  // The first copy is sent without asking wanted; each later copy asks it first.
  if (!first && p_.wanted && !p_.wanted()) {
    end();
    return;
  }
  auto self = shared_from_this();
  try {
    p_.peer->sendTracked(
        p_.to, p_.payload,
        [self, attempt](const Exception& e) {
          self->onFailure(attempt, util::printableError(e));
        },
        [self, attempt](const Values& result) { self->onResult(attempt, result); });
  } catch (const std::exception& e) {
    // Setting over_ before rethrowing makes any late callback of this copy return at once. Because
    // end() is skipped, abandoned is not called, and the caller learns of the failure from the
    // exception.
    if (first) {
      MutexLock guard(lock_);
      over_ = true;
      throw;
    }
    Log::log(LOG_LEVEL_WARN, LOG_CONTEXT_COMMUNICATION,
             util::printable(p_.what, 200) + " could not be sent again. (" +
                 util::printableError(e) + ")");
    end();
    return;
  }
  try {
    // A put the service holds without a word (its store hangs) is sent
    // again too.
    p_.postAfter(ACK_PATIENCE, [self, attempt] { self->onFailure(attempt, unacknowledged()); });
  } catch (const std::exception&) {
    // The owner is going away: nothing is sent again.
  }
}

void Redelivery::onResult(unsigned attempt, const Values& result) {
  std::string outcome;
  result.getString(PutOutcome::RESULT, outcome, "");
  // A stored copy ends the retries even when its acknowledgement timer already fired and a later
  // copy is on its way: from then on stored_ makes every send and failure return at once.
  if (outcome == PutOutcome::STORED || outcome == PutOutcome::SENT) {
    // Any copy stored will do, also one given up on as unacknowledged.
    MutexLock guard(lock_);
    stored_ = true;
    return;
  }
  std::string reason;
  result.getString(PutOutcome::ERROR, reason, "");
  // The service's words reach log lines and error messages.
  onFailure(attempt, reason.empty() ? "refused" : util::printable(reason, 200));
}

void Redelivery::onFailure(unsigned attempt, const std::string& reason) {
  std::chrono::milliseconds pause{0};
  bool warn = false;
  bool giveUp = false;
  {
    MutexLock guard(lock_);
    // Only the newest copy's fate decides, once.
    if (over_ || stored_ || attempt != attempt_ || resolved_) return;
    resolved_ = true;
    refusal_ = reason;
    pause = pause_;
    // The pause used is the one before doubling, so successive copies wait 250, 500, 1000, 2000,
    // 2000 ms.
    pause_ = std::min(pause_ * 2, MAX_PAUSE);
    // Gives up when the next copy could not go out before the deadline: with 300 ms left and a 500
    // ms pause, the retries end here. Without a deadline, only wanted or a failing postAfter ends
    // them.
    giveUp = p_.deadline && std::chrono::steady_clock::now() + pause >= *p_.deadline;
    if (!giveUp) warn = !std::exchange(warned_, true);
  }
  if (giveUp) {
    end();
    return;
  }
  if (warn) {
    Log::log(LOG_LEVEL_WARN, LOG_CONTEXT_COMMUNICATION,
             util::printable(p_.what, 200) + " was not stored by the message service (" + reason +
                 "): sending it again while it is waited for.");
  }
  try {
    p_.postAfter(pause, [self = shared_from_this()] { self->send(false); });
  } catch (const std::exception&) {
    // The owner is going away.
    end();
  }
}

void Redelivery::end() {
  {
    MutexLock guard(lock_);
    // The exchange lets abandoned fire at most once, even when two threads reach end(). A payload
    // that was stored never counts as abandoned.
    if (std::exchange(over_, true) || stored_) return;
  }
  if (p_.abandoned) p_.abandoned();
}

}  // namespace orvex::kova
