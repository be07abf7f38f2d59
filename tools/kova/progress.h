#pragma once

#include <chrono>
#include <string>

namespace kova_cli {

// Shows on a terminal that a long step is under way: "<message> ..." on
// standard error with a turning bar, ended by finish(). When standard error
// is not a terminal it writes nothing, so scripts and logs stay clean.
class Progress {
 public:
  explicit Progress(std::string message);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  // Clears the line when finish() was not called.
  ~Progress();

  // Turns the bar (at most every TICK).
  void tick();
  // Replaces the bar with `outcome` ("done", "failed") and ends the line.
  void finish(const std::string& outcome);

  static constexpr std::chrono::milliseconds TICK{120};

 private:
  std::string message_;
  bool active_ = false;
  unsigned turns_ = 0;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace kova_cli
