#include "orvex/filter.h"

#include <atomic>

#include "orvex/log.h"

namespace orvex::outbox {
namespace {

std::atomic<int> counter{0};

bool acceptAll(const Values&, const Values&) { return true; }

}  // namespace

// The sentinel is made during static initialisation and does not log: the
// logger's output stream may not be ready yet at that point.
const Filter Filter::NO_FILTER{Filter::Sentinel{}};

Filter::Filter() : Filter(Function(acceptAll)) {}

Filter::Filter(Function function) : function_(std::move(function)), id_(counter++) {
  if (!function_) function_ = acceptAll;
  Log::log(LOG_LEVEL_VERBOSE, LOG_CONTEXT_UNSPECIFIED,
           "Constructing filter (id=" + std::to_string(id_) + ").");
}

Filter::Filter(Sentinel) : function_(acceptAll), id_(counter++) {}

bool Filter::operator()(const Values& payload, const Values& options) const {
  return function_(payload, options);
}

}  // namespace orvex::outbox
