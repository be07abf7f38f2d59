#pragma once

#include <functional>
#include <type_traits>
#include <utility>

#include "orvex/export.h"
#include "orvex/values.h"

namespace orvex::outbox {

// A receiver of messages: payload is the message content, options its
// metadata ("from", "to", "myseq", "ticket", ...). Identified like Callback:
// each construction from a function takes the next identifier of the type's
// own counter (and logs "Constructing inbox (id=N)." at level 1); copies keep
// it; equality compares identifiers.
//
// Inboxes attached to an Outbox are called on its connection's worker thread.
// They may call Outbox::put and attach or detach inboxes while being called.
// An exception that leaves an inbox is caught by the connection and logged.
class KOVA_EXPORT Inbox {
 public:
  using Function = std::function<void(const Values& payload, const Values& options)>;

  // An inbox that does nothing.
  Inbox();
  Inbox(Function function);  // NOLINT: implicit on purpose
  template <typename F, typename = std::enable_if_t<
                            !std::is_same_v<std::decay_t<F>, Inbox> &&
                            !std::is_same_v<std::decay_t<F>, Function> &&
                            std::is_invocable_v<F&, const Values&, const Values&>>>
  Inbox(F&& function)  // NOLINT: implicit on purpose
      : Inbox(Function(std::forward<F>(function))) {}

  void operator()(const Values& payload, const Values& options) const;
  int getID() const { return id_; }

  bool operator==(const Inbox& other) const { return id_ == other.id_; }
  bool operator!=(const Inbox& other) const { return id_ != other.id_; }

  // The "no inbox" sentinel, made when the library is loaded.
  static const Inbox NO_INBOX;

 private:
  struct Sentinel {};
  explicit Inbox(Sentinel);

  Function function_;
  int id_;
};

}  // namespace orvex::outbox
