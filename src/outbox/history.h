#pragma once

#include <functional>
#include <memory>
#include <string>

#include "orvex/callback.h"
#include "orvex/hook.h"
#include "orvex/hooks.h"

namespace orvex::outbox {

// Follows the "ticket" of the records the connection delivers, with three
// hooks: a reporter and a tracker on "afterReceive" and an injector on
// "beforeSend" that writes the remembered ticket into fetch commands once a
// ticket has been seen.
//
// The tracker drops a record whose ticket is not above the remembered one
// and remembers every other ticket except "0". Tickets that are both decimal
// numbers are compared as numbers (of any length); other tickets count as
// "not above" only when equal. The service sends each link's records in
// ticket order and offers records again until they are acknowledged, so this
// turns its at-least-once delivery into exactly once, also after a restart
// that starts from a saved ticket.
//
// Acknowledgement: the service counts a record as received only once a
// fetch carries its ticket (or a later one), and offers it again on every
// new link until then. A connection that stays up sends a fetch only when
// it connects, so once acknowledgeThrough() is given a way to fetch,
// records seen since the last fetch are acknowledged ACK_DELAY after the
// first of them arrived, or at once when ACK_EVERY have piled up.
//
// start()/stop() run on application threads; the hooks run on the
// connection's worker thread or a thread calling fetch. The remembered
// ticket is shared between them under a lock. The hooks hold the shared
// state, not the History, so a hook still in flight never outlives what it
// uses; the destructor removes the hooks.
class History {
 public:
  explicit History(Hooks& hooks);
  History(const History&) = delete;
  History& operator=(const History&) = delete;
  ~History();

  // Records acknowledged at once when this many wait, and at the latest
  // this long after the first of them arrived.
  static constexpr unsigned ACK_EVERY = 128;
  static constexpr long ACK_DELAY_MS = 3000;

  // `fetch` sends a fetch command through the connection (which runs the
  // injector); `later` runs a task after a delay on the connection's worker
  // thread. Both must stay callable while the connection's worker runs.
  using Later = std::function<void(std::function<void()>, long delayMs)>;
  void acknowledgeThrough(std::function<void()> fetch, Later later);

  // Makes the tracker and injector hooks (once).
  void setup();
  // Removes hooks of an earlier start, remembers `ticket` and registers the
  // hooks; `callback` (unless NO_CALLBACK) gets {"ticket": t} for every
  // ticket seen. With `resume`, `ticket` is where an earlier run stopped at
  // the service: fetch commands carry it from the first one on, instead of
  // only once a delivered record has carried a ticket, so the service goes
  // on after it rather than offering everything it still holds again.
  void start(const std::string& ticket, const Callback& callback, bool resume = false);
  // Removes the hooks.
  void stop();

  // True when `ticket` comes after `last` in the order above.
  static bool isAbove(const std::string& ticket, const std::string& last);

  struct State;

 private:
  bool setUp_ = false;
  Hook reporter_ = Hook::NO_HOOK;
  Hook tracker_ = Hook::NO_HOOK;
  Hook injector_ = Hook::NO_HOOK;
  Hooks& hooks_;
  std::shared_ptr<State> state_;
};

}  // namespace orvex::outbox
