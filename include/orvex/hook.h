#pragma once

#include <functional>
#include <type_traits>
#include <utility>

#include "orvex/callback.h"
#include "orvex/export.h"
#include "orvex/values.h"

namespace orvex::outbox {

// A step that watches, changes or holds back a message at a hook point (see
// Hooks). It is called with the message's payload and options and a
// continuation `next`; to pass the message on it calls
// next({"payload": p, "options": o}) with the same or changed records. A hook
// that never calls `next` holds the message back for good.
//
// Identified like Callback (own counter, copies keep the identifier, equality
// compares identifiers); construction logs nothing.
class KOVA_EXPORT Hook {
 public:
  using Function =
      std::function<void(const Values& payload, const Values& options, const Callback& next)>;

  // A hook that does nothing (and so holds every message back).
  Hook();
  Hook(Function function);  // NOLINT: implicit on purpose
  template <typename F,
            typename = std::enable_if_t<
                !std::is_same_v<std::decay_t<F>, Hook> && !std::is_same_v<std::decay_t<F>, Function> &&
                std::is_invocable_v<F&, const Values&, const Values&, const Callback&>>>
  Hook(F&& function)  // NOLINT: implicit on purpose
      : Hook(Function(std::forward<F>(function))) {}

  void operator()(const Values& payload, const Values& options, const Callback& next) const;
  int getID() const { return id_; }

  bool operator==(const Hook& other) const { return id_ == other.id_; }
  bool operator!=(const Hook& other) const { return id_ != other.id_; }

  // The "no hook" sentinel, made when the library is loaded.
  static const Hook NO_HOOK;

 private:
  struct Sentinel {};
  explicit Hook(Sentinel);

  Function function_;
  int id_;
};

}  // namespace orvex::outbox
