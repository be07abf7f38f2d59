#include "orvex/log.h"

#include <unistd.h>

#include <iostream>
#include <memory>

namespace orvex {

int Log::log_level = LOG_LEVEL_INFO;
int Log::whitelist_mask = LOG_CONTEXT_ALL;
bool Log::color_codes = true;
bool Log::cleared = false;
std::mutex Log::mutex;

namespace {

// Set once the application chose colours itself; until then lines are
// coloured only on a terminal (escape sequences in a log file are noise).
bool colorsChosen = false;  // guarded by Log::mutex

bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

constexpr const char* CLEAR_SCREEN = "\033[2J\033[1;1H";
constexpr const char* COLOR_RESET = "\033[0m";

// The installed sink, guarded by Log::mutex. Shared so that a call already
// under way keeps its sink alive while another thread replaces it.
std::shared_ptr<const LogSink>& installedSink() {
  static std::shared_ptr<const LogSink> sink;
  return sink;
}

const char* colorOf(int level) {
  switch (level) {
    case LOG_LEVEL_DEBUG:
      return "\033[35m";
    case LOG_LEVEL_INFO:
      return "";
    case LOG_LEVEL_WARN:
      return "\033[33m";
    case LOG_LEVEL_ERROR:
      return "\033[1;31m";
    default:
      return "\033[32m";
  }
}

}  // namespace

void Log::setLogConditions(int level, int context_mask) {
  std::lock_guard<std::mutex> guard(mutex);
  log_level = level;
  whitelist_mask = context_mask;
}

void Log::setColorCodes(bool on) {
  std::lock_guard<std::mutex> guard(mutex);
  color_codes = on;
  colorsChosen = true;
}

void Log::setScreenClear(bool on) {
  std::lock_guard<std::mutex> guard(mutex);
  cleared = !on;
}

void Log::setSink(LogSink sink) {
  std::lock_guard<std::mutex> guard(mutex);
  // An application that once took over the log never wants its terminal
  // cleared, also when it hands the log back to standard output.
  cleared = true;
  installedSink() = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
}

void Log::log(int level, int context, std::string message) {
  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard<std::mutex> guard(mutex);
    sink = installedSink();
    if (!sink && !cleared) {
      cleared = true;
      // Only a terminal has a screen to clear.
      if (stdoutIsTerminal()) std::cout << CLEAR_SCREEN;
    }
    if ((whitelist_mask & context) <= 0 || level < log_level) return;
    if (!sink) {
      if (color_codes && (colorsChosen || stdoutIsTerminal())) {
        std::cout << colorOf(level) << message;
        if (level != LOG_LEVEL_INFO) std::cout << COLOR_RESET;
      } else {
        std::cout << message;
      }
      std::cout << std::endl;
      return;
    }
  }
  try {
    (*sink)(level, context, message);
  } catch (...) {
    // The application's sink failed; the library has nowhere else to say so.
  }
}

}  // namespace orvex
