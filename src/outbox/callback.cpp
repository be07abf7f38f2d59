#include "orvex/callback.h"

namespace orvex::outbox {
namespace {

// Identifiers are only ever incremented, from any thread.
std::atomic<int> counter{0};

void doNothing(const Values&) {}

}  // namespace

// Made during static initialisation; takes identifier 0.
const Callback Callback::NO_CALLBACK{Callback::Sentinel{}};

Callback::Callback() : Callback(Function(doNothing)) {}

Callback::Callback(Function function) : function_(std::move(function)), id_(counter++) {
  if (!function_) function_ = doNothing;
}

Callback::Callback(Sentinel) : function_(doNothing), id_(counter++) {}

void Callback::operator()(const Values& result) const { function_(result); }

}  // namespace orvex::outbox
