#include "orvex/log.h"

#include <iostream>

namespace orvex {

int Log::log_level = LOG_LEVEL_INFO;
int Log::whitelist_mask = LOG_CONTEXT_ALL;
bool Log::color_codes = true;
bool Log::cleared = false;
std::mutex Log::mutex;

namespace {

constexpr const char* CLEAR_SCREEN = "\033[2J\033[1;1H";
constexpr const char* COLOR_RESET = "\033[0m";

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
}

void Log::log(int level, int context, std::string message) {
  std::lock_guard<std::mutex> guard(mutex);
  if (!cleared) {
    cleared = true;
    std::cout << CLEAR_SCREEN;
  }
  if ((whitelist_mask & context) <= 0 || level < log_level) return;
  if (color_codes) {
    std::cout << colorOf(level) << message;
    if (level != LOG_LEVEL_INFO) std::cout << COLOR_RESET;
  } else {
    std::cout << message;
  }
  std::cout << std::endl;
}

}  // namespace orvex
