#pragma once

#include <string>

namespace orvex::relay {

// The relay's diagnostics go to standard error, one line per call, so that
// standard output carries nothing but the "listening on HOST:PORT" line that
// starters wait for. Lines below the current threshold are dropped.
enum class Severity { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3 };

void setLogThreshold(Severity threshold);
void logLine(Severity severity, const std::string& text);

}  // namespace orvex::relay
