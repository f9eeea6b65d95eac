#include "crash/logging.h"

#include "framework/components/log.h"

namespace quillory::crash {

std::shared_ptr<spdlog::logger> host_logger() { return fw::log::logger("quillory_lib"); }

void log_error(std::string_view line) { host_logger()->error("{}", line); }
void log_warn(std::string_view line) { host_logger()->warn("{}", line); }
void log_info(std::string_view line) { host_logger()->info("{}", line); }

}  // namespace quillory::crash
