#include "relay_log.h"

#include <iostream>
#include <mutex>

#include "orvex/thread_annotations.h"

namespace orvex::relay {
namespace {

// Only main() sets the threshold, before any other thread starts.
Severity g_threshold = Severity::kWarning;
// The event loop and the checkpoint thread both log; lines stay whole.
Mutex g_output;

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
  const MutexLock lock(g_output);
  std::cerr << "kova-relay " << label(severity) << ": " << text << '\n';
}

}  // namespace orvex::relay
