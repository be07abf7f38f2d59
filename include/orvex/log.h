#pragma once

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

// The process-wide logger. Each call writes at most one line to standard
// output: the message alone, coloured by level when colour is on. A line is
// written when its level is at least `log_level` and its context bit is in
// `whitelist_mask`. The first call in the process clears the terminal once.
// Every member is guarded by `mutex`; lines from different threads never
// interleave.
class KOVA_EXPORT Log {
 public:
  static void setLogConditions(int level, int context_mask);
  static void setColorCodes(bool on);
  static void log(int level, int context, std::string message);

  static int log_level;       // guarded by mutex
  static int whitelist_mask;  // guarded by mutex
  static bool color_codes;    // guarded by mutex
  static bool cleared;        // guarded by mutex
  static std::mutex mutex;
};

}  // namespace orvex
