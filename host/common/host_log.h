#pragma once
#include <spdlog/spdlog.h>

#include <memory>

#include "framework/components/log.h"

namespace quillory {

// Every host line carries this target; the poller has its own.
inline constexpr const char* kLogTarget = "quillory_lib";
inline constexpr const char* kPollerLogTarget = "quillory_lib::clipboard_poller";

// The one definition of the host's loggers, for the clipboard engine and the app.
inline std::shared_ptr<spdlog::logger> host_log() { return fw::log::logger(kLogTarget); }
inline std::shared_ptr<spdlog::logger> poller_log() { return fw::log::logger(kPollerLogTarget); }

}  // namespace quillory
