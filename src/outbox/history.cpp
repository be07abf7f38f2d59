#include "outbox/history.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include "orvex/filter.h"
#include "orvex/thread_annotations.h"
#include "outbox/wire.h"

namespace orvex::outbox {
namespace {

bool isDecimal(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Values message(const Values& payload, const Values& options) {
  Values record;
  record[wire::PAYLOAD] = payload;
  record[wire::OPTIONS] = options;
  return record;
}

bool fromConnection(const Values& options) {
  std::string endpoint;
  return options.getString(wire::ENDPOINT, endpoint, "") && endpoint == wire::ENDPOINT_CONNECTION;
}

Filter ticketFilter() {
  return Filter([](const Values& payload, const Values& options) {
    return fromConnection(options) && payload.containsKey(wire::TICKET);
  });
}

Filter fetchFilter() {
  return Filter([](const Values& payload, const Values& options) {
    std::string action;
    return fromConnection(options) && payload.getString(wire::ACTION, action, "") &&
           action == wire::FETCH;
  });
}

}  // namespace

struct History::State {
  mutable Mutex mutex;
  bool ticketSeen KOVA_GUARDED_BY(mutex) = false;
  bool resume KOVA_GUARDED_BY(mutex) = false;  // fetches carry the start ticket before one is seen
  std::string ticket KOVA_GUARDED_BY(mutex);
  bool running KOVA_GUARDED_BY(mutex) = false;         // started and not stopped
  unsigned unacknowledged KOVA_GUARDED_BY(mutex) = 0;  // records seen since the last fetch
  bool ackArmed KOVA_GUARDED_BY(mutex) = false;        // an acknowledgement is scheduled
  std::function<void()> fetch;  // set before start; then only read
  Later later;                  // set before start; then only read

  // After a new record was remembered, outside the lock: acknowledges now,
  // or schedules it.
  void acknowledge(const std::shared_ptr<State>& self, bool now, bool arm) {
    if (now) {
      fetch();
    } else if (arm) {
      later(
          [self] {
            bool due = false;
            {
              MutexLock lock(self->mutex);
              self->ackArmed = false;
              due = self->running && self->unacknowledged > 0;
            }
            if (due) self->fetch();
          },
          ACK_DELAY_MS);
    }
  }
};

void History::acknowledgeThrough(std::function<void()> fetch, Later later) {
  MutexLock lock(state_->mutex);
  state_->fetch = std::move(fetch);
  state_->later = std::move(later);
}

History::History(Hooks& hooks) : hooks_(hooks), state_(std::make_shared<State>()) {}

History::~History() {
  if (setUp_) stop();
}

void History::setup() {
  if (setUp_) return;
  setUp_ = true;
  tracker_ =
      Hook([state = state_](const Values& payload, const Values& options, const Callback& next) {
        std::string ticket;
        bool now = false;
        bool arm = false;
        if (payload.getString(wire::TICKET, ticket, "") && ticket != wire::NO_TICKET) {
          {
            MutexLock lock(state->mutex);
            state->ticketSeen = true;
            // Seen before (or older than what was seen): the application has
            // had it already.
            if (!isAbove(ticket, state->ticket)) return;
            state->ticket = ticket;
            if (state->fetch && state->later) {
              now = ++state->unacknowledged >= ACK_EVERY;
              arm = !now && !std::exchange(state->ackArmed, true);
            }
          }
        }
        next(message(payload, options));
        // After the delivery: the fetch acknowledges a record the
        // application has had.
        try {
          state->acknowledge(state, now, arm);
        } catch (const std::exception&) {
          // The connection is going away; its next link fetches anyway.
          MutexLock lock(state->mutex);
          if (arm) state->ackArmed = false;
        }
      });
  injector_ =
      Hook([state = state_](const Values& payload, const Values& options, const Callback& next) {
        Values command = payload;
        {
          MutexLock lock(state->mutex);
          if (state->ticketSeen || state->resume) {
            command[wire::TICKET] = state->ticket;
            state->unacknowledged = 0;
          }
        }
        next(message(command, options));
      });
}

void History::start(const std::string& ticket, const Callback& callback, bool resume) {
  setup();
  stop();
  {
    MutexLock lock(state_->mutex);
    state_->ticket = ticket;
    state_->resume = resume;
    state_->running = true;
  }
  reporter_ = Hook([callback](const Values& payload, const Values& options, const Callback& next) {
    std::string seen;
    if (payload.getString(wire::TICKET, seen, "") && callback != Callback::NO_CALLBACK) {
      callback(Values::init(wire::TICKET, seen));
    }
    next(message(payload, options));
  });
  // The tracker is registered after the reporter and so runs first: a record
  // dropped as a repeat is not reported again.
  hooks_.afterReceive(ticketFilter(), reporter_);
  hooks_.afterReceive(ticketFilter(), tracker_);
  hooks_.beforeSend(fetchFilter(), injector_);
}

void History::stop() {
  setup();
  {
    MutexLock lock(state_->mutex);
    state_->running = false;
  }
  if (reporter_ != Hook::NO_HOOK) {
    hooks_.unregisterHook(Filter::NO_FILTER, reporter_, Hooks::AFTER_RECEIVE);
  }
  hooks_.unregisterHook(Filter::NO_FILTER, tracker_, Hooks::AFTER_RECEIVE);
  hooks_.unregisterHook(Filter::NO_FILTER, injector_, Hooks::BEFORE_SEND);
}

bool History::isAbove(const std::string& ticket, const std::string& last) {
  if (!isDecimal(ticket) || !isDecimal(last)) return ticket != last;
  const auto significant = [](const std::string& number) {
    const auto first = number.find_first_not_of('0');
    return first == std::string::npos ? std::string() : number.substr(first);
  };
  const std::string a = significant(ticket);
  const std::string b = significant(last);
  return a.size() != b.size() ? a.size() > b.size() : a > b;
}

}  // namespace orvex::outbox
