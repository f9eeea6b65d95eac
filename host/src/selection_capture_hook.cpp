/*
 * Runs the note capture with dependencies built from the app on each call.
 */
#include "src/selection_capture_hook.h"

#include "clipboard/selection_capture.h"

namespace quillory {

void on_capture_selection_shortcut(fw::App& app) { capture_selection_as_note(selection_capture_deps(app)); }

}  // namespace quillory
