#include "support/log_capture.h"

#include <iostream>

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

}  // namespace kova_test
