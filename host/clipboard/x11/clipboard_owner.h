#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "clipboard/native_command.h"

namespace quillory {

// The CLIPBOARD selection's owner window and its process, for selection
// capture (the pid: _NET_WM_PID, else the X server's record of the owner's
// client). Each opens its own connection, bounded by the deadline while it
// waits for replies. Any failure is the absent value.
std::optional<std::uint32_t> x11_clipboard_owner_until(const std::optional<std::string>& display, Deadline deadline);
std::optional<std::uint32_t> clipboard_source_pid_until(const std::optional<std::string>& display, Deadline deadline);

}  // namespace quillory
