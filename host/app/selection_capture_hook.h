#pragma once
#include <functional>

#include "framework/app.h"

namespace quillory {

// What Alt+S does once it passed the shutdown test and its debounce; runs with
// NATIVE_SETUP_LOCK held and must not take it again.
void on_capture_selection_shortcut(fw::App& app);

// The capture behind the shortcut: the real one starts a worker that runs
// xdotool and reads the clipboard; tests swap in a fake. Empty restores it.
using SelectionCaptureAction = std::function<void(fw::App&)>;
void set_selection_capture_action(SelectionCaptureAction action);

}  // namespace quillory
