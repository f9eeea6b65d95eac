#pragma once
// Paste and selection-capture commands whose module is still to come; each
// answers that it is not yet available until that module replaces it.
#include "framework/app.h"

namespace quillory {

fw::Status hide_and_paste(fw::App& app);
fw::Status acknowledge_selection_capture(fw::App& app, bool handled);
fw::Status quiesce_native_selection_capture(fw::App& app);

}  // namespace quillory
