/*
 * Wraps a callable taking payload, options and next, giving each hook an id from a shared atomic
 * counter.
 */
#include "orvex/hook.h"

#include <atomic>

namespace orvex::outbox {
namespace {

std::atomic<int> counter{0};

void doNothing(const Values&, const Values&, const Callback&) {}

}  // namespace

const Hook Hook::NO_HOOK{Hook::Sentinel{}};

Hook::Hook() : Hook(Function(doNothing)) {}

Hook::Hook(Function function) : function_(std::move(function)), id_(counter++) {
  // An empty function becomes doNothing, which never calls next, so the chain ends at this hook.
  if (!function_) function_ = doNothing;
}

Hook::Hook(Sentinel) : function_(doNothing), id_(counter++) {}

void Hook::operator()(const Values& payload, const Values& options, const Callback& next) const {
  function_(payload, options, next);
}

}  // namespace orvex::outbox
