#pragma once

#include <chrono>
#include <optional>

namespace orvex::cryptobox {

// When a wait gives up: a point on the steady clock, or never.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  static Deadline never() { return Deadline(std::nullopt); }
  // `limit` from now; zero or a negative limit means never.
  static Deadline after(std::chrono::milliseconds limit) {
    if (limit <= std::chrono::milliseconds::zero()) return never();
    return Deadline(Clock::now() + limit);
  }

  bool unlimited() const { return !at_.has_value(); }
  bool passed() const { return at_.has_value() && Clock::now() >= *at_; }
  // Only for a limited deadline.
  Clock::time_point at() const { return *at_; }
  // Time left, rounded up, zero once passed; only for a limited deadline.
  std::chrono::milliseconds remaining() const {
    const auto left = *at_ - Clock::now();
    if (left <= Clock::duration::zero()) return std::chrono::milliseconds::zero();
    return std::chrono::ceil<std::chrono::milliseconds>(left);
  }

 private:
  explicit Deadline(std::optional<Clock::time_point> at) : at_(at) {}

  std::optional<Clock::time_point> at_;
};

}  // namespace orvex::cryptobox
