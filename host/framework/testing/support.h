#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "framework/clock.h"

namespace fw::testing {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Tests that need a display fail in CI (CI=true) rather than skip: false,
// after recording a failure under CI, when `reachable` is; the caller skips.
bool require_display(bool reachable, const std::string& needs = "an X display (run under xvfb-run)");

// Whether $DISPLAY names a display.
bool display_named();

// Time moves only when told to or slept on; `on_sleep` lets a test act at a
// given fake instant (the time slept so far).
class FakeClock : public Clock {
 public:
  time_point now() const override;
  void sleep_for(std::chrono::milliseconds d) override;
  void advance(std::chrono::milliseconds d);
  // The time slept or advanced since the clock was made.
  std::chrono::milliseconds elapsed() const;
  std::vector<std::chrono::milliseconds> sleeps() const;
  void clear_sleeps();

  std::function<void(std::chrono::milliseconds elapsed)> on_sleep;

 private:
  static constexpr time_point kStart = time_point(std::chrono::hours(1000));
  mutable std::mutex mu_;
  time_point now_ = kStart;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// What the named loggers write while alive, one "level|text" line a record.
class LogCapture {
 public:
  explicit LogCapture(std::vector<std::string> loggers = {"fw"});
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines() const;
  std::string text() const;
  // A whole line equal to `line`.
  bool contains(const std::string& line) const;
  // Lines holding `fragment`.
  int count(const std::string& fragment) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fw::testing
