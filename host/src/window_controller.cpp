/*
 * Shows, hides and pins the main window, and turns a close request into a shutdown that the
 * renderer takes part in. The stay-on-top preference is process-wide state under its own mutex,
 * kept apart from the window's actual flag: hiding clears the flag alone, and the next show
 * applies the preference again. A fw::Status that holds a value is a failure, and the value is its
 * text.
 */
#include "src/window_controller.h"

#include <chrono>
#include <cstdint>
#include <mutex>

#include "src/host_log.h"
#include "src/lib.h"
#include "src/bridges.h"

namespace quillory {
namespace {

// Held for a single read or write of the flag, not across calls on the window.
std::mutex g_stay_on_top_mutex;
bool g_stay_on_top_enabled = true;  // STAY_ON_TOP_ENABLED

std::mutex g_last_activation_mutex;
std::uint64_t g_last_window_activation_ms = 0;  // LAST_WINDOW_ACTIVATION

const char* flag(bool v) { return v ? "true" : "false"; }

// A clock set before the epoch gives 0, where the cast to unsigned would otherwise yield a huge
// number.
std::uint64_t now_unix_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

bool should_stay_on_top() {
  std::lock_guard lock(g_stay_on_top_mutex);
  return g_stay_on_top_enabled;
}

void set_stay_on_top_preference(bool enabled) {
  std::lock_guard lock(g_stay_on_top_mutex);
  g_stay_on_top_enabled = enabled;
}

fw::Status show_main_window(fw::App& app, const std::string& tag, bool restore_state) {
  // Read once, so the log lines and the flag set at the end agree even if the preference changes
  // during the sequence.
  const bool stay = should_stay_on_top();
  auto log = host_log();
  log->info("[{}] Show requested (restore_state={}, stay_on_top={})", tag, flag(restore_state), flag(stay));

  fw::Window* window = app.window(kMainWindowLabel);
  if (!window) return "Failed to get main window";

  // A failed restore or unminimize is logged and reported, but the sequence goes on: the window
  // can still be shown without them.
  if (restore_state) {
    if (auto err = restore_main_window_state(app, *window)) {
      log->error("[{}] Failed to restore window state before showing; continuing with show sequence: {}", tag, *err);
      capture_native_error("[" + tag + "] Failed to restore window state before showing", *err);
    } else {
      log->info("[{}] Window state restored before showing", tag);
    }
  }

  if (auto err = window->unminimize()) {
    log->error("[{}] Failed to unminimize window; continuing with show sequence: {}", tag, *err);
    capture_native_error("[" + tag + "] Failed to unminimize window", *err);
  }

  // From here on a failure ends the sequence with an error. Earlier steps are not undone, so a
  // focus error leaves the window shown.
  if (auto err = window->show()) {
    log->error("[{}] Failed to show window: {}", tag, *err);
    capture_native_error("[" + tag + "] Failed to show window", *err);
    return "Failed to show window: " + *err;
  }
  log->info("[{}] Window shown", tag);

  if (auto err = window->set_focus()) {
    log->error("[{}] Failed to focus window: {}", tag, *err);
    capture_native_error("[" + tag + "] Failed to focus window", *err);
    return "Failed to focus window: " + *err;
  }
  log->info("[{}] Window focused", tag);

  // Needed on each show because hide_app clears the flag: with the preference on, a hide followed
  // by a show pins the window again.
  if (auto err = window->set_always_on_top(stay)) {
    log->error("[{}] Failed to set always_on_top to {}: {}", tag, flag(stay), *err);
    capture_native_error("[" + tag + "] Failed to set always_on_top to " + flag(stay), *err);
    return "Failed to set always_on_top: " + *err;
  }
  log->info("[{}] Window always_on_top set to {}", tag, flag(stay));

  {
    std::lock_guard lock(g_last_activation_mutex);
    g_last_window_activation_ms = now_unix_ms();
  }
  log->info("[{}] Show sequence completed", tag);
  return fw::ok_status();
}

fw::Status show_app(fw::App& app) { return show_main_window(app, "APP", false); }

// Drops the window's always-on-top flag before hiding and leaves the preference alone. The result
// of that step is ignored; a missing window or a failed hide is what the caller hears about.
fw::Status hide_app(fw::App& app) {
  auto log = host_log();
  log->info("[APP_HIDE] hide_app command invoked - initiating instant hide");
  fw::Window* window = app.window(kMainWindowLabel);
  if (!window) return "Failed to get main window";
  (void)window->set_always_on_top(false);
  if (auto err = window->hide()) return "Failed to hide window: " + *err;
  log->info("[APP_HIDE] Window hidden via window.hide()");
  log->info("[APP_HIDE] Application hide initiated - returning immediately");
  return fw::ok_status();
}

// The preference is stored only after the window has accepted the flag, so on an error the next
// show still uses the old value.
fw::Status set_stay_on_top(fw::App& app, bool enabled) {
  auto log = host_log();
  log->info("[SETTINGS] Setting stay_on_top={}", flag(enabled));
  fw::Window* window = app.window(kMainWindowLabel);
  if (!window) return "Failed to get main window";
  if (auto err = window->set_always_on_top(enabled)) return "Failed to set always_on_top: " + *err;
  set_stay_on_top_preference(enabled);
  log->info("[SETTINGS] Applied stay_on_top={}", flag(enabled));
  return fw::ok_status();
}

void handle_window_event(fw::Window& window, fw::WindowEvent& event) {
  if (event.kind != fw::WindowEvent::Kind::CloseRequested) return;
  auto log = host_log();
  // Once exit is authorized the event is left as it is, so this close goes through instead of
  // starting another shutdown request.
  if (APP_EXIT_AUTHORIZED.load()) {
    log->info("[WINDOW_EVENT] Authorized close requested - allowing application exit");
    return;
  }
  log->info("[WINDOW_EVENT] Close requested - waiting for durable renderer shutdown");
  // The close is held back first, then the window state is saved while the window still exists,
  // and then the renderer is asked to exit. A failed save does not stop that request.
  event.prevent_close();
  (void)save_main_window_state(window.app(), window);
  if (auto err = request_renderer_exit(window.app())) {
    capture_native_error("[WINDOW_EVENT] Failed to request durable app exit", *err);
  }
}

}  // namespace quillory
