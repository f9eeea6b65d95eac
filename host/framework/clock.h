#pragma once
#include <chrono>

namespace fw {

// Time source for bounded waits, so tests can run them on a fake clock.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

}  // namespace fw
