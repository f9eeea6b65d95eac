/*
 * Hands out the host's logger, looked up under kLogTarget on each call.
 */
#include "src/host_log.h"

#include "framework/components/log.h"

namespace quillory {

std::shared_ptr<spdlog::logger> host_log() { return fw::log::logger(kLogTarget); }

}  // namespace quillory
