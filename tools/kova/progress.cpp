/*
 * Draws a turning bar after a message on standard error, only when that is a terminal: tick
 * backspaces over the bar and draws the next one at most every TICK, and finish or the destructor
 * ends the line.
 */
#include "progress.h"

#include <unistd.h>

#include <iostream>

namespace kova_cli {
namespace {

constexpr const char BAR[] = {'|', '/', '-', '\\'};
constexpr const char* CLEAR_LINE = "\r\033[K";

}  // namespace

Progress::Progress(std::string message)
    : message_(std::move(message)), active_(::isatty(STDERR_FILENO) == 1) {
  if (!active_) return;
  last_ = std::chrono::steady_clock::now();
  std::cerr << message_ << " ... " << BAR[0] << std::flush;
}

Progress::~Progress() {
  if (active_) std::cerr << CLEAR_LINE << std::flush;
}

void Progress::tick() {
  if (!active_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ < TICK) return;
  last_ = now;
  ++turns_;
  // BAR has four entries, so turn 5 shows BAR[1], the '/'.
  std::cerr << "\b" << BAR[turns_ % sizeof BAR] << std::flush;
}

void Progress::finish(const std::string& outcome) {
  if (!active_) return;
  std::cerr << "\b" << outcome << "\n" << std::flush;
  active_ = false;
}

}  // namespace kova_cli
