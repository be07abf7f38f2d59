#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "orvex/export.h"

namespace orvex {

constexpr int LOG_LEVEL_VERBOSE = 1;
constexpr int LOG_LEVEL_DEBUG = 2;
constexpr int LOG_LEVEL_INFO = 3;
constexpr int LOG_LEVEL_WARN = 4;
constexpr int LOG_LEVEL_ERROR = 5;

constexpr int LOG_CONTEXT_UNSPECIFIED = 1;
constexpr int LOG_CONTEXT_SERVER = 2;
constexpr int LOG_CONTEXT_CONNECTION = 4;
constexpr int LOG_CONTEXT_LOCAL = 8;
constexpr int LOG_CONTEXT_COMMUNICATION = 16;
constexpr int LOG_CONTEXT_ALL = -1;

// Receives every line the library writes that passes the level and context
// filter: the level, the context bit and the message (no line end, no
// colour). Called on whatever thread logs, library worker threads included,
// and not under the logger's lock, so it may log itself; it must be
// thread-safe. What it throws is dropped.
using LogSink = std::function<void(int level, int context, const std::string& message)>;

// The process-wide logger. Each call writes at most one line: to the sink
// when the application installed one, otherwise to standard output (the
// message alone, coloured by level when colour is on: by default only when
// standard output is a terminal, or always once setColorCodes(true) was
// called). A line is written when its level is at least `log_level` and its
// context bit is in `whitelist_mask`. Without a sink, the first call in the
// process clears the terminal once when standard output is one, unless
// setScreenClear(false) came first; once a sink is
// installed, nothing reaches standard output and the screen is never
// cleared. Every member is guarded by `mutex`; lines from different threads
// never interleave on standard output.
//
// Applications change the logger only through the set functions; the
// static members stay for code written against the plain design.
class KOVA_EXPORT Log {
 public:
  static void setLogConditions(int level, int context_mask);
  static void setColorCodes(bool on);
  // Whether the first line written to standard output clears the terminal
  // first (on by default). Off also counts the clear as done.
  static void setScreenClear(bool on);
  // Sends every line to `sink` from now on; an empty function returns to
  // standard output (still without a screen clear).
  static void setSink(LogSink sink);
  static void log(int level, int context, std::string message);

  static int log_level;       // guarded by mutex
  static int whitelist_mask;  // guarded by mutex
  static bool color_codes;    // guarded by mutex
  static bool cleared;        // guarded by mutex
  static std::mutex mutex;
};

}  // namespace orvex
