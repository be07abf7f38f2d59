#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "orvex/exception.h"
#include "orvex/log.h"
#include "support/log_capture.h"

namespace orvex {
namespace {

TEST(Log, LevelAndContextFilteringWithColours) {
  kova_test::LogCapture capture;
  Log::setLogConditions(LOG_LEVEL_INFO, LOG_CONTEXT_ALL);
  Log::setColorCodes(true);
  Log::log(2, LOG_CONTEXT_UNSPECIFIED, "debug hidden");
  Log::log(3, LOG_CONTEXT_UNSPECIFIED, "info");
  Log::log(5, LOG_CONTEXT_UNSPECIFIED, "error");
  Log::log(4, LOG_CONTEXT_SERVER, "warn");
  Log::setLogConditions(1, LOG_CONTEXT_LOCAL);
  Log::log(1, LOG_CONTEXT_LOCAL, "verbose local");
  Log::log(1, LOG_CONTEXT_CONNECTION, "verbose connection");
  Log::log(2, LOG_CONTEXT_LOCAL, "debug local");
  Log::log(9, LOG_CONTEXT_LOCAL, "odd level");
  Log::setColorCodes(false);
  Log::log(5, LOG_CONTEXT_LOCAL, "bare error");
  EXPECT_EQ(capture.text(),
            "info\n"
            "\033[1;31merror\033[0m\n"
            "\033[33mwarn\033[0m\n"
            "\033[32mverbose local\033[0m\n"
            "\033[35mdebug local\033[0m\n"
            "\033[32modd level\033[0m\n"
            "bare error\n");
}

TEST(Log, FirstCallClearsTheScreenOnce) {
  std::ostringstream buffer;
  std::streambuf* previous = std::cout.rdbuf(buffer.rdbuf());
  {
    std::lock_guard<std::mutex> guard(Log::mutex);
    Log::cleared = false;
    Log::log_level = LOG_LEVEL_INFO;
    Log::whitelist_mask = LOG_CONTEXT_ALL;
    Log::color_codes = true;
  }
  Log::log(1, LOG_CONTEXT_UNSPECIFIED, "filtered");
  Log::log(3, LOG_CONTEXT_UNSPECIFIED, "shown");
  std::cout.rdbuf(previous);
  EXPECT_EQ(buffer.str(), "\033[2J\033[1;1Hshown\n");
}

TEST(Exceptions, MessagesAndHierarchy) {
  EXPECT_STREQ(NoSuchElementException().what(), "No such element.");
  EXPECT_STREQ(IOException("disk").what(), "disk");
  try {
    throw IllegalStateException("state");
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "state");
  }
}

}  // namespace
}  // namespace orvex
