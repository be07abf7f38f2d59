#include "orvex/hooks.h"

#include <functional>
#include <memory>

#include "orvex/log.h"
#include "outbox/wire.h"

namespace orvex::outbox {
namespace {

// A member of a record handed on by a hook, or null when the hook passed
// something else than an object.
Values member(const Values& record, const std::string& key) {
  return record.containsKey(key) ? Values(record[key]) : Values();
}

Values message(const Values& payload, const Values& options) {
  Values record;
  record[wire::PAYLOAD] = payload;
  record[wire::OPTIONS] = options;
  return record;
}

}  // namespace

const std::string Hooks::AFTER_PUT = "afterPut";
const std::string Hooks::BEFORE_SEND = "beforeSend";
const std::string Hooks::AFTER_RECEIVE = "afterReceive";
const std::string Hooks::BEFORE_NOTIFY = "beforeNotify";

Hooks::Hooks() = default;
Hooks::~Hooks() = default;

void Hooks::beforeSend(const Filter& filter, const Hook& hook) {
  registerHook(filter, hook, BEFORE_SEND);
}
void Hooks::afterPut(const Filter& filter, const Hook& hook) {
  registerHook(filter, hook, AFTER_PUT);
}
void Hooks::afterReceive(const Filter& filter, const Hook& hook) {
  registerHook(filter, hook, AFTER_RECEIVE);
}
void Hooks::beforeNotify(const Filter& filter, const Hook& hook) {
  registerHook(filter, hook, BEFORE_NOTIFY);
}

void Hooks::registerHook(const Filter& filter, const Hook& hook, const std::string& name) {
  Log::log(LOG_LEVEL_DEBUG, LOG_CONTEXT_COMMUNICATION, "Registering hook: " + name + ".");
  MutexLock lock(mutex_);
  hooks_[name].emplace_back(filter, hook);
}

void Hooks::unregisterHook(const Filter& filter, const Hook& hook, const std::string& name) {
  Log::log(LOG_LEVEL_DEBUG, LOG_CONTEXT_COMMUNICATION, "Unregistering hook: " + name + ".");
  MutexLock lock(mutex_);
  const auto list = hooks_.find(name);
  if (list == hooks_.end()) return;
  std::erase_if(list->second, [&](const Entry& entry) {
    return entry.second == hook &&
           (filter == Filter::NO_FILTER || entry.first == Filter::NO_FILTER ||
            entry.first == filter);
  });
}

std::vector<Hooks::Entry> Hooks::snapshot(const std::string& name) const {
  MutexLock lock(mutex_);
  const auto list = hooks_.find(name);
  return list == hooks_.end() ? std::vector<Entry>() : list->second;
}

std::shared_ptr<std::vector<Hook>> Hooks::matching(const std::string& name, const Values& payload,
                                                  const Values& options) const {
  // Every filter is asked up front, on the message as it enters the point.
  auto hooks = std::make_shared<std::vector<Hook>>();
  for (const auto& [filter, hook] : snapshot(name)) {
    if (filter(payload, options)) hooks->push_back(hook);
  }
  return hooks;
}

namespace {

// Step i runs the i-th matching hook and continues with step i - 1 on the
// record it hands on; step -1 gives the record to `last`. The
// last-registered hook runs first.
struct Chain {
  std::shared_ptr<std::vector<Hook>> hooks;
  std::function<void(const Values& record)> last;

  void operator()(long index, const Values& record) const {
    if (index < 0) {
      if (record.containsKey(wire::PAYLOAD) && record.containsKey(wire::OPTIONS)) last(record);
      return;
    }
    step(index, member(record, wire::PAYLOAD), member(record, wire::OPTIONS));
  }
  void step(long index, const Values& payload, const Values& options) const {
    const Chain self = *this;
    (*hooks)[static_cast<std::size_t>(index)](
        payload, options,
        Callback([self, index](const Values& next) { self(index - 1, next); }));
  }
};

}  // namespace

void Hooks::performHook(const std::string& name, const Values& payload, const Values& options,
                        const Callback& callback) {
  Log::log(LOG_LEVEL_DEBUG, LOG_CONTEXT_UNSPECIFIED, "Performing hook: " + name + ".");
  const auto hooks = matching(name, payload, options);
  if (hooks->empty()) {
    callback(message(payload, options));
    return;
  }
  const Chain chain{hooks, [callback](const Values& record) { callback(record); }};
  chain.step(static_cast<long>(hooks->size()) - 1, payload, options);
}

void Hooks::perform(const std::string& name, Values payload, Values options,
                    const Continuation& done) {
  Log::log(LOG_LEVEL_DEBUG, LOG_CONTEXT_UNSPECIFIED, "Performing hook: " + name + ".");
  const auto hooks = matching(name, payload, options);
  if (hooks->empty()) {
    done(payload, options);
    return;
  }
  // The first hook sees the message itself; what the last one hands on is
  // a record of its own, whose two members are copied out once.
  const Chain chain{hooks, [done](const Values& record) {
                      Values handedPayload(record[wire::PAYLOAD]);
                      Values handedOptions(record[wire::OPTIONS]);
                      done(handedPayload, handedOptions);
                    }};
  chain.step(static_cast<long>(hooks->size()) - 1, payload, options);
}

}  // namespace orvex::outbox
