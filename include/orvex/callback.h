#pragma once

#include <atomic>
#include <functional>
#include <type_traits>
#include <utility>

#include "orvex/export.h"
#include "orvex/values.h"

namespace orvex::outbox {

// A function that receives the result record of an operation, together with
// an identifier. Every construction from a function takes the next identifier
// of the type's own counter; copies keep it, and equality compares
// identifiers only (two callbacks made from the same lambda are different).
//
// The message client calls callbacks on the worker thread of its connection.
class KOVA_EXPORT Callback {
 public:
  using Function = std::function<void(const Values& result)>;

  // A callback that does nothing.
  Callback();
  Callback(Function function);  // NOLINT: implicit on purpose
  // Any callable taking `const Values&`, so that a lambda can be passed
  // where a `const Callback&` is expected.
  template <typename F, typename = std::enable_if_t<
                            !std::is_same_v<std::decay_t<F>, Callback> &&
                            !std::is_same_v<std::decay_t<F>, Function> &&
                            std::is_invocable_v<F&, const Values&>>>
  Callback(F&& function)  // NOLINT: implicit on purpose
      : Callback(Function(std::forward<F>(function))) {}

  void operator()(const Values& result) const;
  int getID() const { return id_; }

  bool operator==(const Callback& other) const { return id_ == other.id_; }
  bool operator!=(const Callback& other) const { return id_ != other.id_; }

  // The "no callback" sentinel: made when the library is loaded, does
  // nothing, and is recognised by equality where a callback is optional.
  static const Callback NO_CALLBACK;

 private:
  struct Sentinel {};
  explicit Callback(Sentinel);

  Function function_;
  int id_;
};

// The record that Outbox::put hands its `done` callback (orvex/outbox.h):
// its RESULT member says what became of the put, and for FAILED its ERROR
// member says why.
struct PutOutcome {
  static constexpr const char* RESULT = "result";
  static constexpr const char* ERROR = "error";
  // The service acknowledged that it stored the put.
  static constexpr const char* STORED = "stored";
  // Written, for a put that asked no acknowledgement or went to a service
  // that gives none.
  static constexpr const char* SENT = "sent";
  // The service refused the put or could not store it.
  static constexpr const char* FAILED = "failed";
};

}  // namespace orvex::outbox
