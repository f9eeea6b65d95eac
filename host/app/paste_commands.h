#pragma once
// The page commands of paste and selection capture, over the clipboard
// engine's implementation with the main window as the paste's window.
#include "framework/app.h"

namespace quillory {

fw::Status hide_and_paste(fw::App& app);
fw::Status acknowledge_selection_capture(fw::App& app, bool handled);
fw::Status quiesce_native_selection_capture(fw::App& app);

}  // namespace quillory
