#pragma once
// Commands whose modules are still to come; each answers that it is not yet
// available until its module replaces it.
#include <string>

#include "framework/app.h"
#include "framework/components/global_shortcut.h"

namespace quillory {

fw::Status update_tray_language(fw::App& app, const std::string& language);
fw::Status show_selection_capture_feedback(fw::App& app);
fw::Result<fw::Json> register_global_shortcuts(fw::App& app);
fw::Status hide_and_paste(fw::App& app);
fw::Status acknowledge_selection_capture(fw::App& app, bool handled);
fw::Status quiesce_native_selection_capture(fw::App& app);

void handle_global_shortcut(fw::App& app, const fw::Shortcut& shortcut, fw::ShortcutState state);

}  // namespace quillory
