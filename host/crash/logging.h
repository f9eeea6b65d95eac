#pragma once
#include <spdlog/logger.h>

#include <memory>
#include <string_view>

namespace quillory::crash {

// The host's "quillory_lib" logger. Crash reporting starts before the log
// component, so a plain standard-output logger is registered when none
// exists yet; it is looked up on every call so a later replacement wins.
std::shared_ptr<spdlog::logger> host_logger();

void log_error(std::string_view line);
void log_warn(std::string_view line);
void log_info(std::string_view line);

}  // namespace quillory::crash
