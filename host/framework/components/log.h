#pragma once
#include <spdlog/spdlog.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/component.h"

namespace fw::log {

struct LogConfig {
  // Loggers created up front (the application's own targets); any other name
  // asked of logger() is created on demand with the same sinks.
  std::vector<std::string> logger_names;
  std::size_t max_file_bytes = 40000;
  std::string file_name = "app.log";
  // Where the log file goes; empty: the application's log directory, attached
  // at setup (records before that reach standard output only).
  std::filesystem::path directory;
  bool to_stdout = true;
  // Standard output shows records from this level up; the file and the page
  // get every level. The environment variable named here, when set to a
  // level name (trace, debug, info, warning, error, critical, off), picks
  // another level.
  spdlog::level::level_enum stdout_level = spdlog::level::info;
  std::string stdout_level_variable;
};

// The level named by `text` (spdlog's short names and "warning" too).
std::optional<spdlog::level::level_enum> parse_level(std::string_view text);

// Component "log": standard output (info and up unless asked) + a
// size-capped file of every level.
// "plugin:log|log" writes a page record; every record is also sent to the
// page as the event "log://log" {"level": 1..5 (trace..error), "message"}.
class LogComponent : public Component {
 public:
  explicit LogComponent(LogConfig config = {});
  ~LogComponent() override;
  std::string name() const override { return "log"; }
  void setup(App&) override;
  void on_run_event(App&, RunEvent&) override;

 private:
  LogConfig config_;
};

// A record longer than this is cut (with a note of how much), so one record
// can never push the file past its cap.
inline constexpr std::size_t kMaxRecordBytes = 8000;

// Control characters (ESC, newlines, ...) shown as \xNN or \n, so text from
// files, links or the page cannot forge a log line; cut at max_bytes.
std::string escape_for_log(std::string_view text, std::size_t max_bytes = kMaxRecordBytes);

// The logger of that name, sharing the framework's sinks (created if new).
std::shared_ptr<spdlog::logger> logger(const std::string& name);

// The event the records are forwarded as.
inline constexpr const char* kLogEvent = "log://log";

}  // namespace fw::log
