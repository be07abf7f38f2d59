#include "relay_log.h"

#include <iostream>

namespace orvex::relay {
namespace {

// The relay runs one event-loop thread; only main() sets the threshold,
// before that thread starts.
Severity g_threshold = Severity::kWarning;

const char* label(Severity severity) {
  switch (severity) {
    case Severity::kDebug:
      return "debug";
    case Severity::kInfo:
      return "info";
    case Severity::kWarning:
      return "warning";
    case Severity::kError:
      return "error";
  }
  return "?";
}

}  // namespace

void setLogThreshold(Severity threshold) { g_threshold = threshold; }

void logLine(Severity severity, const std::string& text) {
  if (severity < g_threshold) return;
  std::cerr << "kova-relay " << label(severity) << ": " << text << '\n';
}

}  // namespace orvex::relay
