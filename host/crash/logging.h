#pragma once
#include <spdlog/logger.h>

#include <memory>
#include <string_view>

namespace quillory::crash {

// The host's "quillory_lib" logger on the framework's sinks: lines logged
// before the log component attaches its file reach standard output, later
// ones the log file too. Looked up on every call so a replacement wins.
std::shared_ptr<spdlog::logger> host_logger();

void log_error(std::string_view line);
void log_warn(std::string_view line);
void log_info(std::string_view line);

}  // namespace quillory::crash
