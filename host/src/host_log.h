#pragma once
#include <spdlog/spdlog.h>

#include <memory>

namespace quillory {

// Every host line carries this target; the poller has its own.
inline constexpr const char* kLogTarget = "quillory_lib";
inline constexpr const char* kPollerLogTarget = "quillory_lib::clipboard_poller";

std::shared_ptr<spdlog::logger> host_log();

}  // namespace quillory
