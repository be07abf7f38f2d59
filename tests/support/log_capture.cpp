/*
 * Captures what is logged to std::cout. It points std::cout's buffer at the capture's own buffer
 * and saves the log level, whitelist mask and color codes, then restores all four on destruction.
 * Every step runs under orvex::Log::mutex, which keeps the text from being read while a line is
 * half written.
 */
#include "support/log_capture.h"

#include <iostream>
#include <thread>

#include "orvex/log.h"

namespace kova_test {

LogCapture::LogCapture() {
  std::lock_guard<std::mutex> guard(orvex::Log::mutex);
  previous_ = std::cout.rdbuf(buffer_.rdbuf());
  level_ = orvex::Log::log_level;
  mask_ = orvex::Log::whitelist_mask;
  colors_ = orvex::Log::color_codes;
  orvex::Log::cleared = true;
}

LogCapture::~LogCapture() {
  std::lock_guard<std::mutex> guard(orvex::Log::mutex);
  std::cout.rdbuf(previous_);
  orvex::Log::log_level = level_;
  orvex::Log::whitelist_mask = mask_;
  orvex::Log::color_codes = colors_;
}

std::string loggedText(const LogCapture& capture) {
  std::lock_guard<std::mutex> guard(orvex::Log::mutex);
  return capture.text();
}

bool logged(const LogCapture& capture, const std::string& line) {
  return loggedText(capture).find(line) != std::string::npos;
}

bool awaitLogged(const LogCapture& capture, const std::string& line, int times,
                 std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::string text = loggedText(capture);
    int found = 0;
    // Restarting one character past each hit counts overlapping matches: "aa" is found twice in
    // "aaa".
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++found;
    if (found >= times) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Polls every 5 ms until the line has appeared `times` times or the limit passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace kova_test
