#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clipboard/native_command.h"

namespace quillory {

// The keyboard as a key run about to start finds it.
struct KeyboardHold {
  bool released = false;                // no key but the modifiers is down
  std::vector<std::uint8_t> modifiers;  // keycodes of the modifier keys down at the last look
};

// Waits until no key but the modifiers is held down. A global shortcut's key
// (the S of Alt+S) keeps the keyboard grabbed by us until it is released, and
// keys pressed meanwhile reach us instead of the target. `released` is false
// when a key is still down at the deadline or the X server cannot tell.
KeyboardHold wait_for_keys_released(const std::optional<std::string>& display, Deadline deadline);

}  // namespace quillory
