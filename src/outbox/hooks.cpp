#include "orvex/hooks.h"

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

void Hooks::performHook(const std::string& name, const Values& payload, const Values& options,
                        const Callback& callback) {
  Log::log(LOG_LEVEL_DEBUG, LOG_CONTEXT_UNSPECIFIED, "Performing hook: " + name + ".");
  // Every filter is asked up front, on the message as it enters the point.
  auto matching = std::make_shared<std::vector<Hook>>();
  for (const auto& [filter, hook] : snapshot(name)) {
    if (filter(payload, options)) matching->push_back(hook);
  }

  // Step i runs the i-th matching hook and continues with step i - 1; step
  // -1 is the final continuation. The last-registered hook runs first.
  struct Chain {
    std::shared_ptr<std::vector<Hook>> hooks;
    Callback done;
    void operator()(long index, const Values& record) const {
      if (index < 0) {
        if (record.containsKey(wire::PAYLOAD) && record.containsKey(wire::OPTIONS)) done(record);
        return;
      }
      const Chain self = *this;
      (*hooks)[static_cast<std::size_t>(index)](
          member(record, wire::PAYLOAD), member(record, wire::OPTIONS),
          Callback([self, index](const Values& next) { self(index - 1, next); }));
    }
  };
  const Chain chain{matching, callback};
  chain(static_cast<long>(matching->size()) - 1, message(payload, options));
}

}  // namespace orvex::outbox
