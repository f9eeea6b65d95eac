#include "crash/logging.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <mutex>

namespace quillory::crash {

std::shared_ptr<spdlog::logger> host_logger() {
  if (auto existing = spdlog::get("quillory_lib")) return existing;
  static std::mutex create_mutex;
  std::lock_guard lock(create_mutex);
  if (auto existing = spdlog::get("quillory_lib")) return existing;
  auto logger = std::make_shared<spdlog::logger>("quillory_lib", std::make_shared<spdlog::sinks::stdout_sink_mt>());
  try {
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    // Registered by someone else in the meantime.
    if (auto existing = spdlog::get("quillory_lib")) return existing;
  }
  return logger;
}

void log_error(std::string_view line) { host_logger()->error("{}", line); }
void log_warn(std::string_view line) { host_logger()->warn("{}", line); }
void log_info(std::string_view line) { host_logger()->info("{}", line); }

}  // namespace quillory::crash
