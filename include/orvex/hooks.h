#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "orvex/callback.h"
#include "orvex/export.h"
#include "orvex/filter.h"
#include "orvex/hook.h"
#include "orvex/thread_annotations.h"
#include "orvex/values.h"

namespace orvex::outbox {

// The registry of hooks at the four hook points of the message client:
//
//   "afterPut"     payload: the application's payload; options: the put's
//                  options. Runs on the thread that calls Outbox::put.
//   "beforeSend"   payload: the complete command; options:
//                  {"endpoint": "connection"} or {"endpoint": "request"}.
//                  Runs on the putting thread for puts, on the connection's
//                  worker thread for the commands the connection sends itself.
//   "afterReceive" payload: a whole received record; options:
//                  {"endpoint": "connection"}. Worker thread.
//   "beforeNotify" payload: the message content; options: its metadata (or
//                  {"endpoint": "request"}). Worker thread.
//
// Thread safety: registration, removal and performHook may run concurrently
// on any threads; performHook works on a copy of the list, so changes made
// while a message is in the chain affect only later messages. A hook may call
// `next` later, from another thread, but only while the Outbox that owns the
// registry is alive: the continuation hands the message to its connection.
class KOVA_EXPORT Hooks {
 public:
  static const std::string AFTER_PUT;      // "afterPut"
  static const std::string BEFORE_SEND;    // "beforeSend"
  static const std::string AFTER_RECEIVE;  // "afterReceive"
  static const std::string BEFORE_NOTIFY;  // "beforeNotify"

  Hooks();
  Hooks(const Hooks&) = delete;
  Hooks& operator=(const Hooks&) = delete;
  ~Hooks();

  void beforeSend(const Filter& filter, const Hook& hook);
  void afterPut(const Filter& filter, const Hook& hook);
  void afterReceive(const Filter& filter, const Hook& hook);
  void beforeNotify(const Filter& filter, const Hook& hook);

  // Appends a copy of (filter, hook) under `name`; any name is accepted.
  void registerHook(const Filter& filter, const Hook& hook, const std::string& name);
  // Removes every pair under `name` whose hook equals `hook` and whose
  // filter matches: Filter::NO_FILTER on either side matches any filter,
  // otherwise the filters must be equal.
  void unregisterHook(const Filter& filter, const Hook& hook, const std::string& name);

  // Runs {"payload": payload, "options": options} through the hooks under
  // `name` whose filters accept (payload, options) (all filters are asked
  // before any hook runs). The hook registered last runs first; each passes
  // the message on to the one registered before it, and the first-registered
  // passes it to `callback`. `callback` is called only with a record that
  // has both "payload" and "options". With no matching hook, `callback` runs
  // at once on the calling thread. Exceptions from hooks, filters or the
  // callback pass to the caller.
  void performHook(const std::string& name, const Values& payload, const Values& options,
                   const Callback& callback);

  // The message client's own form of performHook, for its hot paths: the
  // same hooks, filters, order and threads, but the message is taken by
  // value and `done` gets the payload and options themselves, to keep or
  // move from. With no matching hook nothing is copied or built; otherwise
  // the first hook sees the message as given, and what the last one hands
  // on is copied out of its record once.
  using Continuation = std::function<void(Values& payload, Values& options)>;
  void perform(const std::string& name, Values payload, Values options, const Continuation& done);

 private:
  using Entry = std::pair<Filter, Hook>;
  std::vector<Entry> snapshot(const std::string& name) const;
  // The hooks under `name` whose filters accept the message, in registration order.
  std::shared_ptr<std::vector<Hook>> matching(const std::string& name, const Values& payload,
                                              const Values& options) const;

  mutable Mutex mutex_;
  std::map<std::string, std::vector<Entry>> hooks_ KOVA_GUARDED_BY(mutex_);
};

}  // namespace orvex::outbox
