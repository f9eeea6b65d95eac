#pragma once
#include <optional>
#include <string>

#include "clipboard/native_command.h"

namespace quillory {

// Waits until no key but the modifiers is held down. A global shortcut's key
// (the S of Alt+S) keeps the keyboard grabbed by us until it is released, and
// keys pressed meanwhile reach us instead of the target. False when a key is
// still down at the deadline or the X server cannot tell.
bool wait_for_keys_released(const std::optional<std::string>& display, Deadline deadline);

}  // namespace quillory
