/*
 * Test helpers for code that depends on a display, on time or on log output. The fake clock moves
 * its own time forward instead of blocking, and keeps time and the list of sleeps under one mutex
 * so threads can share it. Log capture attaches one in-memory sink to the named loggers on
 * construction and detaches it on destruction; its queries split a fresh copy of that text, so
 * they can run while logging goes on.
 */
#include "framework/testing/support.h"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "framework/components/log.h"

namespace fw::testing {

bool require_display(bool reachable, const std::string& needs) {
  if (reachable) return true;
  const char* ci = std::getenv("CI");
  // Only the exact value "true" turns a missing display into a failure; with CI=1 the caller gets
  // a plain false and no failure is recorded.
  if (ci && std::string(ci) == "true") ADD_FAILURE() << "this test needs " << needs;
  return false;
}

bool display_named() {
  const char* display = std::getenv("DISPLAY");
  // A DISPLAY that is set but empty counts as no display.
  return display && *display;
}

FakeClock::time_point FakeClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::sleep_for(std::chrono::milliseconds d) {
  {
    std::lock_guard lock(mu_);
    now_ += d;
    sleeps_.push_back(d);
  }
  // Called after the lock is released, so the callback may use now(), advance() or sleeps()
  // without deadlocking on the mutex. It sees time that already includes this sleep.
  if (on_sleep) on_sleep(elapsed());
  std::this_thread::yield();
}

void FakeClock::advance(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  now_ += d;
}

std::chrono::milliseconds FakeClock::elapsed() const {
  std::lock_guard lock(mu_);
  return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - kStart);
}

std::vector<std::chrono::milliseconds> FakeClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

void FakeClock::clear_sleeps() {
  std::lock_guard lock(mu_);
  sleeps_.clear();
}

namespace {
// Keeps every formatted record; read while loggers may still write.
class TextSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  // The base sink holds mutex_ around this call, so locking here again would deadlock; text()
  // takes the same mutex from outside.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    text_.append(formatted.data(), formatted.size());
  }
  void flush_() override {}

 private:
  std::string text_;
};
}  // namespace

struct LogCapture::Impl {
  std::vector<std::string> loggers;
  std::shared_ptr<TextSink> sink = std::make_shared<TextSink>();
};

LogCapture::LogCapture(std::vector<std::string> loggers) : impl_(std::make_unique<Impl>()) {
  impl_->loggers = std::move(loggers);
  // Level name, a bar, then the message: an error "disk full" becomes "error|disk full".
  impl_->sink->set_pattern("%l|%v");
  for (const auto& name : impl_->loggers) fw::log::logger(name)->sinks().push_back(impl_->sink);
}

LogCapture::~LogCapture() {
  for (const auto& name : impl_->loggers) std::erase(fw::log::logger(name)->sinks(), impl_->sink);
}

std::string LogCapture::text() const { return impl_->sink->text(); }

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> lines;
  std::istringstream in(text());
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

bool LogCapture::contains(const std::string& line) const {
  auto all = lines();
  return std::find(all.begin(), all.end(), line) != all.end();
}

int LogCapture::count(const std::string& fragment) const {
  int n = 0;
  // A line counts once, however often the fragment occurs in it.
  for (const auto& line : lines()) n += line.find(fragment) != std::string::npos;
  return n;
}

}  // namespace fw::testing
