/*
 * Tests the static Log: filtering by level and context, ANSI colours by level, the one-time screen
 * clear when stdout is a terminal, sinks, and exception messages. TerminalOnStdout puts a
 * pseudo-terminal on descriptor 1 so Log sees a terminal, logged() captures std::cout through a
 * swapped stream buffer, and freshLogger resets Log's static fields under its mutex. Tests that
 * need a terminal skip when none can be opened.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <vector>

#include <iostream>
#include <sstream>

#include "orvex/exception.h"
#include "orvex/log.h"
#include "support/log_capture.h"

namespace orvex {
namespace {

// At INFO, level 2 is hidden, 3 is plain, 5 is bold red and 4 is yellow. After switching to level
// 1 with only LOCAL allowed, "verbose connection" is dropped for its context, while level 9 passes
// in green like level 1. Turning colours off gives bare text.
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

// Puts a pseudo-terminal behind file descriptor 1 while alive, so the
// logger sees a terminal; what it writes still goes to std::cout's buffer.
class TerminalOnStdout {
 public:
  // Any failed step returns early with saved_ still -1, so active() is false and the destructor
  // restores nothing.
  TerminalOnStdout() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    if (slave < 0) return;
    // The original stdout is saved before the slave is duplicated over descriptor 1; the slave can
    // then be closed because descriptor 1 holds its own copy.
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(slave, STDOUT_FILENO);
    ::close(slave);
  }
  // Descriptor 1 is restored before the master is closed.
  ~TerminalOnStdout() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
    }
    if (master_ >= 0) ::close(master_);
  }
  bool active() const { return saved_ >= 0; }

 private:
  int master_ = -1;
  int saved_ = -1;
};

// Sets the logger back to a process that has not logged yet.
void freshLogger() {
  // The statics are written under Log::mutex; cleared = false makes the next log act as the
  // process's first.
  std::lock_guard<std::mutex> guard(Log::mutex);
  Log::cleared = false;
  Log::log_level = LOG_LEVEL_INFO;
  Log::whitelist_mask = LOG_CONTEXT_ALL;
  Log::color_codes = true;
}

std::string logged(const std::function<void()>& logging) {
  std::ostringstream buffer;
  // Log's output is caught by pointing std::cout at a string buffer and putting the old buffer
  // back afterwards.
  std::streambuf* previous = std::cout.rdbuf(buffer.rdbuf());
  logging();
  std::cout.rdbuf(previous);
  return buffer.str();
}

// A filtered message does not use up the first-call clear: the clear is written only before
// "shown", and level 3 gets no colour.
TEST(Log, FirstCallClearsATerminalOnce) {
  TerminalOnStdout terminal;
  if (!terminal.active()) GTEST_SKIP() << "no pseudo-terminal here";
  freshLogger();
  EXPECT_EQ(logged([] {
              Log::log(1, LOG_CONTEXT_UNSPECIFIED, "filtered");
              Log::log(3, LOG_CONTEXT_UNSPECIFIED, "shown");
            }),
            "\033[2J\033[1;1Hshown\n");
}

// In a process of its own, so that no earlier setColorCodes call counts.
TEST(LogDeathTest, AFileGetsNeitherTheClearNorColoursByDefault) {
  // The threadsafe style runs the body in a freshly started child, so no earlier colour setting
  // applies; with stdout not a terminal, level 5 comes out with no clear and no colour.
  if (::isatty(STDOUT_FILENO)) GTEST_SKIP() << "standard output is a terminal";
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        const std::string out = logged([] { Log::log(5, LOG_CONTEXT_UNSPECIFIED, "plain"); });
        std::exit(out == "plain\n" ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Log, ScreenClearCanBeTurnedOff) {
  TerminalOnStdout terminal;
  if (!terminal.active()) GTEST_SKIP() << "no pseudo-terminal here";
  freshLogger();
  // Turning the clear off before the first log leaves only the line itself.
  Log::setScreenClear(false);
  EXPECT_EQ(logged([] { Log::log(3, LOG_CONTEXT_UNSPECIFIED, "line"); }), "line\n");
}

// The sink gets every line that passes the filter (the DEBUG line does not). A sink that throws
// does not stop later lines, and nothing reaches stdout, not even the clear. Once the sink is
// removed, stdout still gets no clear. This test runs even without a pseudo-terminal.
TEST(Log, ASinkTakesEveryLineAndStdoutStaysEmpty) {
  TerminalOnStdout terminal;
  freshLogger();
  struct Line {
    int level;
    int context;
    std::string message;
  };
  std::vector<Line> lines;
  Log::setSink([&](int level, int context, const std::string& message) {
    lines.push_back({level, context, message});
    if (message == "throw") throw std::runtime_error("sink failed");
  });
  const std::string out = logged([] {
    Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_LOCAL, "first");
    Log::log(LOG_LEVEL_DEBUG, LOG_CONTEXT_LOCAL, "filtered");
    Log::log(LOG_LEVEL_WARN, LOG_CONTEXT_SERVER, "throw");
    Log::log(LOG_LEVEL_INFO, LOG_CONTEXT_CONNECTION, "after");
  });
  Log::setSink(nullptr);
  EXPECT_EQ(out, "");  // not even the screen clear
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, LOG_LEVEL_ERROR);
  EXPECT_EQ(lines[0].context, LOG_CONTEXT_LOCAL);
  EXPECT_EQ(lines[0].message, "first");
  EXPECT_EQ(lines[2].message, "after");
  // Back on standard output, the terminal is still not cleared.
  EXPECT_EQ(logged([] { Log::log(3, LOG_CONTEXT_UNSPECIFIED, "again"); }), "again\n");
}

// A Log::log call made inside the sink returns and its line reaches the sink too, after the outer
// one was recorded.
TEST(Log, ASinkMayLogItself) {
  freshLogger();
  std::vector<std::string> seen;
  Log::setSink([&](int, int, const std::string& message) {
    seen.push_back(message);
    if (message == "outer") Log::log(LOG_LEVEL_INFO, LOG_CONTEXT_LOCAL, "inner");
  });
  Log::log(LOG_LEVEL_INFO, LOG_CONTEXT_LOCAL, "outer");
  Log::setSink(nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner"}));
}

// Default and given messages come back from what(), and IllegalStateException can be caught as
// Exception.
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
