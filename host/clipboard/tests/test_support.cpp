/*
 * Captures log output by adding one extra sink to each named logger for the lifetime of the
 * object. What is logged collects in a string stream, which lines() splits anew on every call.
 */
#include "test_support.h"

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "framework/components/log.h"

namespace cliptest {

struct LogCapture::Impl {
  std::vector<std::string> targets;
  std::ostringstream out;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink;
};

LogCapture::LogCapture(std::vector<std::string> targets) : impl_(std::make_unique<Impl>()) {
  impl_->targets = std::move(targets);
  impl_->sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(impl_->out);
  // Level and message only: without a time, lines can be compared as they are.
  impl_->sink->set_pattern("%l %v");
  for (const auto& t : impl_->targets) fw::log::logger(t)->sinks().push_back(impl_->sink);
}

LogCapture::~LogCapture() {
  for (const auto& t : impl_->targets) {
    auto& sinks = fw::log::logger(t)->sinks();
    // Removes only its own sink, by pointer, and leaves the others in place.
    std::erase(sinks, impl_->sink);
  }
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> lines;
  std::istringstream in(impl_->out.str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int LogCapture::count(const std::string& needle) const {
  int n = 0;
  for (const auto& line : lines()) n += line.find(needle) != std::string::npos;
  return n;
}

}  // namespace cliptest
