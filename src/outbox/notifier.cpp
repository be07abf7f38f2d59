#include "orvex/notifier.h"

#include <exception>

#include "orvex/log.h"

namespace orvex::outbox {

Notifier::Notifier() {
  Log::log(LOG_LEVEL_DEBUG, LOG_CONTEXT_COMMUNICATION, "Constructing notifier.");
}

Notifier::~Notifier() = default;

void Notifier::addInbox(const Inbox& inbox, const Filter& filter) {
  Log::log(LOG_LEVEL_DEBUG, LOG_CONTEXT_COMMUNICATION, "Adding inbox.");
  MutexLock lock(mutex_);
  inboxes_.emplace_back(inbox, filter);
}

void Notifier::removeInbox(const Inbox& inbox, const Filter& filter) {
  Log::log(LOG_LEVEL_DEBUG, LOG_CONTEXT_COMMUNICATION, "Removing inbox.");
  std::size_t removed = 0;
  {
    MutexLock lock(mutex_);
    removed = std::erase_if(inboxes_, [&](const std::pair<Inbox, Filter>& entry) {
      return entry.first == inbox && (entry.second == Filter::NO_FILTER || entry.second == filter);
    });
  }
  Log::log(LOG_LEVEL_DEBUG, LOG_CONTEXT_COMMUNICATION,
           "Removed " + std::to_string(removed) + " inbox(es).");
}

void Notifier::removePair(const Inbox& inbox, const Filter& filter) {
  Log::log(LOG_LEVEL_DEBUG, LOG_CONTEXT_COMMUNICATION, "Removing inbox.");
  std::size_t removed = 0;
  {
    MutexLock lock(mutex_);
    removed = std::erase_if(inboxes_, [&](const std::pair<Inbox, Filter>& entry) {
      return entry.first == inbox && entry.second == filter;
    });
  }
  Log::log(LOG_LEVEL_DEBUG, LOG_CONTEXT_COMMUNICATION,
           "Removed " + std::to_string(removed) + " inbox(es).");
}

void Notifier::notify(const Values& payload, const Values& options) {
  Log::log(LOG_LEVEL_DEBUG, LOG_CONTEXT_COMMUNICATION, "Notifying inboxes.");
  // Inboxes may attach or detach inboxes (or put, which attaches one) while
  // they are called, so delivery runs over a copy taken without holding the
  // lock during the calls.
  std::vector<std::pair<Inbox, Filter>> snapshot;
  {
    MutexLock lock(mutex_);
    snapshot = inboxes_;
  }
  for (const auto& [inbox, filter] : snapshot) {
    // One failing inbox must not keep the message from the others (the
    // answer inbox of a put may come after an application's inbox).
    try {
      if (filter(payload, options)) inbox(payload, options);
    } catch (const std::exception& e) {
      Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_COMMUNICATION,
               "Error in inbox (id=" + std::to_string(inbox.getID()) + "): " + e.what());
    }
  }
}

std::size_t Notifier::size() const {
  MutexLock lock(mutex_);
  return inboxes_.size();
}

}  // namespace orvex::outbox
