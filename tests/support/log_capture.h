#pragma once

#include <chrono>
#include <sstream>
#include <string>

namespace kova_test {

// Redirects std::cout (where the logger writes) into a buffer while alive and
// restores the logger's settings afterwards. The logger's "clear screen" on
// the first line of the process is marked done so captures hold only lines.
class LogCapture {
 public:
  LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture();

  std::string text() const { return buffer_.str(); }
  bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

 private:
  std::ostringstream buffer_;
  std::streambuf* previous_;
  int level_;
  int mask_;
  bool colors_;
};

// The captured log, read under the logger's lock: worker threads may still
// be writing to it.
std::string loggedText(const LogCapture& capture);
bool logged(const LogCapture& capture, const std::string& line);
// Waits until `line` appears `times` times in the captured log (true) or
// `limit` passes (false). For lines written by worker threads.
bool awaitLogged(const LogCapture& capture, const std::string& line, int times = 1,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace kova_test
