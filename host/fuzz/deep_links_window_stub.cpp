// The window side of deep links, out of reach of the parsing under test
// (the real one needs the whole app).
#include "app/window_controller.h"

namespace quillory {
fw::Status show_main_window(fw::App&, const std::string&, bool) { return fw::ok_status(); }
}  // namespace quillory
