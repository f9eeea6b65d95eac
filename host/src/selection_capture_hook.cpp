#include "src/selection_capture_hook.h"

#include "src/host_log.h"

namespace quillory {

void on_capture_selection_shortcut(fw::App&) {
  host_log()->warn("[SELECTION_CAPTURE] Selection capture is not available in this build");
}

}  // namespace quillory
