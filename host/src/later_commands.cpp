#include "src/later_commands.h"

#include "src/host_log.h"

namespace quillory {
namespace {

std::string not_yet_available(const char* command) { return std::string(command) + " is not yet available"; }

}  // namespace

fw::Status update_tray_language(fw::App&, const std::string&) { return not_yet_available("update_tray_language"); }

fw::Status show_selection_capture_feedback(fw::App&) { return not_yet_available("show_selection_capture_feedback"); }

fw::Result<fw::Json> register_global_shortcuts(fw::App&) {
  return fw::Result<fw::Json>::fail(not_yet_available("register_global_shortcuts"));
}

fw::Status hide_and_paste(fw::App&) { return not_yet_available("hide_and_paste"); }

fw::Status acknowledge_selection_capture(fw::App&, bool) { return not_yet_available("acknowledge_selection_capture"); }

fw::Status quiesce_native_selection_capture(fw::App&) { return not_yet_available("quiesce_native_selection_capture"); }

void handle_global_shortcut(fw::App&, const fw::Shortcut& shortcut, fw::ShortcutState state) {
  host_log()->debug("[SHORTCUT] {} {} (no action bound yet)", shortcut.to_string(), fw::to_string(state));
}

}  // namespace quillory
