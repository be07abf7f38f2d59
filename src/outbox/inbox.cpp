/*
 * Wraps a payload-and-options callable as an inbox with an id from a shared atomic counter;
 * ordinary constructions log that id, the NO_INBOX sentinel does not.
 */
#include "orvex/inbox.h"

#include <atomic>

#include "orvex/log.h"

namespace orvex::outbox {
namespace {

std::atomic<int> counter{0};

void doNothing(const Values&, const Values&) {}

}  // namespace

// Made during static initialisation; does not log (see Filter::NO_FILTER).
const Inbox Inbox::NO_INBOX{Inbox::Sentinel{}};

Inbox::Inbox() : Inbox(Function(doNothing)) {}

Inbox::Inbox(Function function) : function_(std::move(function)), id_(counter++) {
  // An empty function becomes doNothing, so calling any inbox is always valid.
  if (!function_) function_ = doNothing;
  Log::log(LOG_LEVEL_VERBOSE, LOG_CONTEXT_UNSPECIFIED,
           "Constructing inbox (id=" + std::to_string(id_) + ").");
}

Inbox::Inbox(Sentinel) : function_(doNothing), id_(counter++) {}

void Inbox::operator()(const Values& payload, const Values& options) const {
  function_(payload, options);
}

}  // namespace orvex::outbox
