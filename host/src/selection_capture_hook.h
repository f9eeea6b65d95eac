#pragma once
#include "framework/app.h"

namespace quillory {

// What Alt+S does once it passed the shutdown test and its debounce; runs with
// NATIVE_SETUP_LOCK held and must not take it again.
void on_capture_selection_shortcut(fw::App& app);

}  // namespace quillory
