/*
 * Grabs two system-wide key combinations and turns a press of either into a window toggle or a
 * selection capture. register_global_shortcuts asks a replaceable registrar for each combination
 * and reports which ones it got. Later, handle_global_shortcut maps the pressed combination to an
 * action, puts it through that action's debounce record and calls the handler. Registration and
 * handling both take NATIVE_SETUP_LOCK and give up when NATIVE_SETUP_CLOSED is set.
 */
#include "app/shortcuts.h"

#include <algorithm>

#include "app/component_registry.h"
#include "app/host_clock.h"
#include "app/selection_capture_hook.h"
#include "app/window_controller.h"
#include "common/host_log.h"
#include "common/native_setup.h"

namespace quillory {

ShortcutDebounceRecord LAST_SHORTCUT_TRIGGER;
ShortcutDebounceRecord LAST_SELECTION_CAPTURE_TRIGGER;

namespace {

// Guards the function object alone: registrar() hands out a copy, so this mutex is not held while
// a registrar runs.
std::mutex g_registrar_mutex;
ShortcutRegistrar g_registrar;

// The default registrar. A combination the component already holds counts as success, so
// registering again reports it as registered without a second request; a missing component comes
// back as an error text.
fw::Status register_with_component(fw::App&, const std::string& accelerator) {
  fw::GlobalShortcut* component = registered_components().global_shortcut;
  if (!component) return std::string("The global-shortcut component is not set up");
  // A page started again (after its process died) asks for what the app holds.
  if (component->is_registered(accelerator)) return fw::ok_status();
  return component->register_shortcut(accelerator);
}

ShortcutRegistrar registrar() {
  std::lock_guard lock(g_registrar_mutex);
  return g_registrar ? g_registrar : ShortcutRegistrar(register_with_component);
}

const char* flag(bool v) { return v ? "true" : "false"; }

fw::Json registration_json(const ShortcutRegistration& r) {
  fw::Json j = fw::Json::object();
  j["shortcut"] = r.shortcut;
  j["registered"] = r.registered;
  return j;
}

}  // namespace

fw::Json ShortcutRegistrationStatus::to_json() const {
  fw::Json j = fw::Json::object();
  j["showHide"] = registration_json(show_hide);
  j["captureSelection"] = registration_json(capture_selection);
  return j;
}

void set_shortcut_registrar(ShortcutRegistrar r) {
  std::lock_guard lock(g_registrar_mutex);
  g_registrar = std::move(r);
}

void reset_shortcut_triggers() {
  for (auto* record : {&LAST_SHORTCUT_TRIGGER, &LAST_SELECTION_CAPTURE_TRIGGER}) {
    std::lock_guard lock(record->mutex);
    record->last.reset();
  }
}

fw::Result<ShortcutRegistrationStatus> register_global_shortcuts(fw::App& app) {
  using R = fw::Result<ShortcutRegistrationStatus>;
  std::lock_guard lock(NATIVE_SETUP_LOCK);
  if (NATIVE_SETUP_CLOSED) return R::fail(kNativeSetupClosedText);
  auto log = host_log();
  // One copy serves both combinations, so a registrar swapped in meanwhile cannot take just the
  // second.
  auto register_one = registrar();
  log->debug("[SHORTCUT] === STARTING GLOBAL SHORTCUTS REGISTRATION ===");

  // Both start as not registered, and a refused combination stays so while the other is still
  // tried. A refusal is reported through these flags; the failed result is kept for closed setup.
  ShortcutRegistrationStatus status{{kShowHideShortcut, false}, {kCaptureSelectionShortcut, false}};
  log->debug("[SHORTCUT] Attempting to register {}...", kShowHideShortcut);
  if (auto registered = register_one(app, kShowHideShortcut); !registered) {
    log->error("[SHORTCUT] Failed to register {}: {}", kShowHideShortcut, registered.error());
    log->error("[SHORTCUT] This could be due to permissions, conflicting shortcuts, or system restrictions");
  } else {
    status.show_hide.registered = true;
    log->debug("[SHORTCUT] Successfully registered {} (show/hide toggle)", kShowHideShortcut);
  }

  // Still under the lock: a shutdown cannot have begun since the first test.
  if (NATIVE_SETUP_CLOSED) return R::fail(kNativeSetupClosedText);
  log->debug("[SHORTCUT] Attempting to register {} (selection capture)...", kCaptureSelectionShortcut);
  if (auto registered = register_one(app, kCaptureSelectionShortcut); !registered) {
    log->error("[SHORTCUT] Failed to register {} (selection capture): {}", kCaptureSelectionShortcut,
               registered.error());
    log->error(
        "[SHORTCUT] Selection capture is unavailable; this could be due to permissions, conflicting shortcuts, or "
        "system restrictions");
  } else {
    status.capture_selection.registered = true;
    log->debug("[SHORTCUT] Successfully registered {} (selection capture)", kCaptureSelectionShortcut);
  }

  if (!status.show_hide.registered || !status.capture_selection.registered) {
    log->warn(
        "[SHORTCUT] Global shortcut registration completed with unavailable shortcuts: show_hide={}, "
        "capture_selection={}",
        flag(status.show_hide.registered), flag(status.capture_selection.registered));
  }
  log->debug("[SHORTCUT] === GLOBAL SHORTCUTS REGISTRATION COMPLETED ===");
  return status;
}

std::optional<ShortcutAction> shortcut_action_for_os(const fw::Shortcut& shortcut) {
  // Parsed once, on the first call, from the same constants that are registered. Matching by id
  // needs both texts to parse, as value() is taken without a test.
  static const fw::Shortcut show_hide = fw::parse_shortcut(kShowHideShortcut).value();
  static const fw::Shortcut capture = fw::parse_shortcut(kCaptureSelectionShortcut).value();
  if (shortcut.id() == show_hide.id()) return ShortcutAction::ShowHide;
  if (shortcut.id() == capture.id()) return ShortcutAction::CaptureSelection;
  return std::nullopt;
}

// A dropped trigger leaves the record alone, so the 200 ms run from the last accepted press. With
// one accepted at 1000 ms, a press at 1150 is dropped, and one at 1200 passes because 200 is not
// below the limit.
bool should_process_shortcut_trigger(ShortcutDebounceRecord& record, const std::string& tag) {
  const auto now = host_clock().now();
  std::lock_guard lock(record.mutex);
  if (record.last) {
    // The time is read before the lock, so another thread may have stored a later one by now; the
    // negative difference counts as zero and the trigger is dropped.
    const auto elapsed = std::max(Clock::time_point::duration::zero(), now - *record.last);
    if (elapsed < kShortcutDebounce) {
      host_log()->debug("[{}] Ignoring rapid trigger ({}ms since last)", tag,
                        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
      return false;
    }
  }
  record.last = now;
  return true;
}

void handle_global_shortcut(fw::App& app, const fw::Shortcut& shortcut, fw::ShortcutState state) {
  auto log = host_log();
  const std::string combination = shortcut.to_string();
  log->debug("[SHORTCUT] \u26a1 Global shortcut triggered: {} ({})", combination, fw::to_string(state));
  const auto action = shortcut_action_for_os(shortcut);
  if (state == fw::ShortcutState::Released) {
    log->debug("[SHORTCUT] Ignoring key release");
    return;
  }

  // Held until the handler below returns, so other code that needs this lock waits for the action
  // to finish.
  std::lock_guard lock(NATIVE_SETUP_LOCK);
  if (NATIVE_SETUP_CLOSED) {
    log->debug("[SHORTCUT] Ignoring shortcut during application shutdown");
    return;
  }
  if (!action) {
    log->debug("[SHORTCUT] Ignoring unrecognized shortcut: {}", combination);
    return;
  }
  switch (*action) {
    case ShortcutAction::ShowHide: {
      // Each action has its own record, so Alt+S right after Alt+V is not dropped. The press is
      // recorded before the window is looked up, and so counts even when there is no window.
      if (!should_process_shortcut_trigger(LAST_SHORTCUT_TRIGGER, "SHORTCUT")) return;
      fw::Window* window = app.window(kMainWindowLabel);
      if (!window) {
        log->error("[SHORTCUT] Failed to get main window");
        return;
      }
      log->debug("[SHORTCUT] Dispatching show/hide toggle to window visibility handler");
      handle_window_visibility(app, *window);
      log->debug("[SHORTCUT] Show/hide toggle dispatched");
      return;
    }
    case ShortcutAction::CaptureSelection:
      if (!should_process_shortcut_trigger(LAST_SELECTION_CAPTURE_TRIGGER, "SELECTION_CAPTURE")) return;
      log->debug("[SELECTION_CAPTURE] Dispatching native selection copy without showing app");
      on_capture_selection_shortcut(app);
      return;
  }
}

}  // namespace quillory
