/*
 * Gives the host and the clipboard poller a logger each, looked up by name at every call.
 */
#pragma once
#include <memory>

#include "framework/components/log.h"

namespace quillory {

inline std::shared_ptr<spdlog::logger> host_log() { return fw::log::logger("quillory_lib"); }
inline std::shared_ptr<spdlog::logger> poller_log() { return fw::log::logger("quillory_lib::clipboard_poller"); }

}  // namespace quillory
