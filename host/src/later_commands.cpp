/*
 * Answers each command with a failed fw::Status that names it, so a caller sees an error and not a
 * silent success. The app and the arguments are left untouched.
 */
#include "src/later_commands.h"

#include <string>

namespace quillory {
namespace {

std::string not_yet_available(const char* command) { return std::string(command) + " is not yet available"; }

}  // namespace

fw::Status hide_and_paste(fw::App&) { return not_yet_available("hide_and_paste"); }

fw::Status acknowledge_selection_capture(fw::App&, bool) { return not_yet_available("acknowledge_selection_capture"); }

fw::Status quiesce_native_selection_capture(fw::App&) { return not_yet_available("quiesce_native_selection_capture"); }

}  // namespace quillory
