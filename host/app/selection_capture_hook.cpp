/*
 * Runs the replacement action if one is set, otherwise the built-in capture, on the caller's
 * thread.
 */
#include "app/selection_capture_hook.h"

#include <mutex>

#include "clipboard/selection_capture.h"

namespace quillory {
namespace {

std::mutex g_action_mutex;
SelectionCaptureAction g_action;

}  // namespace

void set_selection_capture_action(SelectionCaptureAction action) {
  std::lock_guard lock(g_action_mutex);
  g_action = std::move(action);
}

void on_capture_selection_shortcut(fw::App& app) {
  SelectionCaptureAction action;
  {
    std::lock_guard lock(g_action_mutex);
    // Called from a copy after unlocking, so an action may itself replace the action without
    // deadlock.
    action = g_action;
  }
  if (action) return action(app);
  capture_selection_as_note(selection_capture_deps(app));
}

}  // namespace quillory
