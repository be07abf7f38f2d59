#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "orvex/export.h"
#include "orvex/filter.h"
#include "orvex/inbox.h"
#include "orvex/thread_annotations.h"
#include "orvex/values.h"

namespace orvex::outbox {

// An ordered list of (inbox, filter) pairs; notify() calls every inbox whose
// filter accepts the message. The same pair may be present more than once
// (and then receives a message once per presence).
//
// Thread safety: every operation may be called from any thread, including
// from inside an inbox or filter while notify() runs. notify() delivers over
// a snapshot of the list taken when it starts: an inbox added during a
// delivery first sees the next message, and an inbox removed during a
// delivery may still receive the message being delivered.
class KOVA_EXPORT Notifier {
 public:
  Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  ~Notifier();

  // Appends a copy of the pair.
  void addInbox(const Inbox& inbox, const Filter& filter = Filter::NO_FILTER);
  // Removes every pair whose inbox equals `inbox` and whose stored filter is
  // Filter::NO_FILTER or equals `filter`; logs the number removed.
  void removeInbox(const Inbox& inbox, const Filter& filter = Filter::NO_FILTER);
  // Removes the pairs made of exactly this inbox and this filter; a pair
  // stored with Filter::NO_FILTER stays unless `filter` is NO_FILTER itself.
  // For undoing one addInbox() without touching other attachments of the
  // same inbox.
  void removePair(const Inbox& inbox, const Filter& filter);
  // Calls, front to back, each inbox whose filter accepts (payload, options).
  // A std::exception thrown by a filter or an inbox is logged at level 5 and
  // delivery goes on with the next pair, so one failing inbox cannot keep a
  // message from the others.
  void notify(const Values& payload, const Values& options);

  // Number of pairs in the list.
  std::size_t size() const;

 private:
  mutable Mutex mutex_;
  std::vector<std::pair<Inbox, Filter>> inboxes_ KOVA_GUARDED_BY(mutex_);
};

}  // namespace orvex::outbox
