#pragma once

#include <functional>
#include <type_traits>
#include <utility>

#include "orvex/export.h"
#include "orvex/values.h"

namespace orvex::outbox {

// A predicate over a message (payload and options) that selects inboxes and
// hooks. Identified like Callback: each construction from a function takes
// the next identifier of the type's own counter (and logs "Constructing
// filter (id=N)." at level 1); copies keep it; equality compares identifiers.
//
// Filters run on the thread that delivers the message: the connection's
// worker thread for received messages, the putting thread for hooks of a put.
class KOVA_EXPORT Filter {
 public:
  using Function = std::function<bool(const Values& payload, const Values& options)>;

  // A filter that accepts everything.
  Filter();
  Filter(Function function);  // NOLINT: implicit on purpose
  template <typename F, typename = std::enable_if_t<
                            !std::is_same_v<std::decay_t<F>, Filter> &&
                            !std::is_same_v<std::decay_t<F>, Function> &&
                            std::is_invocable_r_v<bool, F&, const Values&, const Values&>>>
  Filter(F&& function)  // NOLINT: implicit on purpose
      : Filter(Function(std::forward<F>(function))) {}

  bool operator()(const Values& payload, const Values& options) const;
  int getID() const { return id_; }

  bool operator==(const Filter& other) const { return id_ == other.id_; }
  bool operator!=(const Filter& other) const { return id_ != other.id_; }

  // The sentinel that accepts everything; made when the library is loaded.
  // As the filter given to a removal it matches pairs stored with it (see
  // Notifier::removeInbox and Hooks::unregisterHook).
  static const Filter NO_FILTER;

 private:
  struct Sentinel {};
  explicit Filter(Sentinel);

  Function function_;
  int id_;
};

}  // namespace orvex::outbox
