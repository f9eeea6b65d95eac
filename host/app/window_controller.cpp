/*
 * Shows, hides and toggles the main window and keeps its always-on-top flag in line with a stored
 * preference. Showing goes through show_main_window(), which records when it completed; the toggle
 * reads that time so as not to hide a window that has just come up. hide_app() hides at once and
 * leaves the confirmation and its event to a background thread. Window events hide a blurred
 * window, reapply the flag on focus and hold back a close until exit is authorized. The
 * preference, the time and the replaceable WindowOps each have their own mutex.
 */
#include "app/window_controller.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>

#include "app/component_calls.h"
#include "app/host_clock.h"
#include "app/run.h"
#include "common/app_threads.h"
#include "common/host_log.h"
#include "common/native_setup.h"
#include "framework/components/window_state.h"

namespace quillory {
namespace {

using namespace std::chrono;

std::mutex g_stay_on_top_mutex;
bool g_stay_on_top_enabled = true;  // STAY_ON_TOP_ENABLED

// LAST_WINDOW_ACTIVATION, on the monotonic clock: a wall-clock step back must
// not keep the toggle from hiding. Empty until the first completed show.
std::mutex g_last_activation_mutex;
std::optional<Clock::time_point> g_last_window_activation;

std::mutex g_ops_mutex;
// Null stands for the real operations.
std::shared_ptr<WindowOps> g_ops;

// Returns a shared_ptr copy, so the lock is free while an operation runs and the object survives a
// set_window_ops() call in the meantime.
std::shared_ptr<WindowOps> ops() {
  std::lock_guard lock(g_ops_mutex);
  return g_ops ? g_ops : real_window_ops();
}

const char* flag(bool v) { return v ? "true" : "false"; }

std::string in_brackets(const std::string& tag) { return "[" + tag + "]"; }

}  // namespace

void set_window_ops(std::shared_ptr<WindowOps> window_ops) {
  std::lock_guard lock(g_ops_mutex);
  g_ops = std::move(window_ops);
}

// A poisoned lock cannot happen here: a failed holder unwinds and unlocks.
bool should_stay_on_top() {
  std::lock_guard lock(g_stay_on_top_mutex);
  return g_stay_on_top_enabled;
}

void set_stay_on_top_preference(bool enabled) {
  std::lock_guard lock(g_stay_on_top_mutex);
  g_stay_on_top_enabled = enabled;
}

// With no time recorded, the next toggle may hide a visible window at once.
void reset_window_activation() {
  std::lock_guard lock(g_last_activation_mutex);
  g_last_window_activation.reset();
}

// A failed restore or unminimize is logged and the sequence goes on. A failure to show, focus or
// set the flag returns at once and records no activation time, although the window may already be
// visible by then.
fw::Status show_main_window(fw::App& app, const std::string& tag, bool restore_state) {
  // Read once, so the flag that is set and the log lines agree even if the preference changes on
  // the way.
  const bool stay = should_stay_on_top();
  auto log = host_log();
  const std::string t = in_brackets(tag);
  log->debug("{} Show requested (restore_state={}, stay_on_top={})", t, flag(restore_state), flag(stay));

  fw::Window* window = app.window(kMainWindowLabel);
  // A returned string is a failed Status; success is fw::ok_status().
  if (!window) return "Failed to get main window";

  if (restore_state) {
    log->debug("{} Restoring window state with flags: {}", t, fw::state_flag_names(fw::kStateAll));
    // Comes before show(), so that a hidden window appears with its restored state already
    // applied.
    if (auto restored = ops()->restore_state(app, *window); !restored) {
      log->error("{} Failed to restore window state before showing; continuing with show sequence: {}", t,
                 restored.error());
      capture_native_error(t + " Failed to restore window state before showing", restored.error());
    } else {
      log->debug("{} Window state restored before showing", t);
    }
  }

  if (auto unminimized = window->unminimize(); !unminimized) {
    log->error("{} Failed to unminimize window; continuing with show sequence: {}", t, unminimized.error());
    capture_native_error(t + " Failed to unminimize window", unminimized.error());
  }

  if (auto shown = window->show(); !shown) {
    log->error("{} Failed to show window: {}", t, shown.error());
    capture_native_error(t + " Failed to show window", shown.error());
    return "Failed to show window: " + shown.error();
  }
  log->debug("{} Window shown", t);

  if (auto focused = window->set_focus(); !focused) {
    log->error("{} Failed to focus window: {}", t, focused.error());
    capture_native_error(t + " Failed to focus window", focused.error());
    return "Failed to focus window: " + focused.error();
  }
  log->debug("{} Window focused", t);

  if (auto on_top_set = window->set_always_on_top(stay); !on_top_set) {
    log->error("{} Failed to set always_on_top to {}: {}", t, flag(stay), on_top_set.error());
    capture_native_error(t + " Failed to set always_on_top to " + flag(stay), on_top_set.error());
    return "Failed to set always_on_top: " + on_top_set.error();
  }
  log->debug("{} Window always_on_top set to {}", t, flag(stay));

  {
    std::lock_guard lock(g_last_activation_mutex);
    g_last_window_activation = host_clock().now();
  }
  log->debug("{} Show sequence completed", t);
  return fw::ok_status();
}

// Hides the window only if it is visible, not minimized and not shown a moment ago. In every other
// case it runs the show sequence, so a minimized window is brought back and one just shown is
// focused again.
void handle_window_visibility(fw::App& app, fw::Window& window) {
  auto log = host_log();
  log->debug("[WINDOW] handle_window_visibility called.");
  auto visible_result = window.is_visible();
  auto minimized_result = window.is_minimized();
  // A failed visibility query counts as hidden, which makes the toggle show the window. A failed
  // minimized query counts as not minimized.
  const bool visible = visible_result && visible_result.value();
  const bool minimized = minimized_result && minimized_result.value();
  log->debug("[WINDOW] Window state: visible={}, minimized={}", flag(visible), flag(minimized));

  bool recent = false;
  {
    const auto now = host_clock().now();
    std::lock_guard lock(g_last_activation_mutex);
    if (g_last_window_activation) {
      // `now` is read before the lock is taken, so another thread may have recorded a later time.
      // With now at 100 ms and the record at 103 ms, the difference counts as 0 ms and not as -3
      // ms.
      const auto since = std::max(Clock::time_point::duration::zero(), now - *g_last_window_activation);
      recent = since < kRecentActivationWindow;
    }
  }

  if (visible && !minimized && !recent) {
    log->debug("[WINDOW] Window is visible and not minimized. Attempting to hide.");
    // The state is saved first, while the window is still as the user had it. A failure here or in
    // clearing the flag is only logged and does not stop the hide.
    if (auto saved = ops()->save_state(app, window); !saved) {
      log->error("[WINDOW_STATE] Failed to save window state before hiding: {}", saved.error());
    }
    if (auto on_top_cleared = window.set_always_on_top(false); !on_top_cleared) {
      log->error("[WINDOW] Failed to set always_on_top to false: {}", on_top_cleared.error());
    } else {
      log->debug("[WINDOW] Window always_on_top set to false.");
    }
    if (auto hidden = hide_app_for_focus_restore(app, "WINDOW"); !hidden) {
      log->error("[APP] Failed to hide application: {}", hidden.error());
    }
    return;
  }

  log->debug("[WINDOW] Showing window (minimized={}, hidden={}, recently_activated={})", flag(minimized),
             flag(!visible), flag(recent));
  if (auto shown = show_main_window(app, "WINDOW", false); !shown) {
    log->error("[WINDOW] Show sequence failed: {}", shown.error());
  }
}

// The lock is held for the whole toggle and not just for the check, so a shutdown that sets
// NATIVE_SETUP_CLOSED under it cannot fall in the middle of a show or hide.
void handle_window_visibility_if_native_open(fw::App& app, fw::Window& window) {
  std::lock_guard lock(NATIVE_SETUP_LOCK);
  if (NATIVE_SETUP_CLOSED) {
    host_log()->debug("[WINDOW] Ignoring visibility action during application shutdown");
    return;
  }
  handle_window_visibility(app, window);
}

// Only hides: a caller that wants the window state saved or the always-on-top flag cleared does so
// beforehand.
fw::Status hide_app_for_focus_restore(fw::App& app, const std::string& tag) {
  fw::Window* window = app.window(kMainWindowLabel);
  if (!window) return "Failed to get main window";
  if (auto hidden = window->hide(); !hidden) return "Failed to hide window: " + hidden.error();
  host_log()->debug("{} Window hidden via window.hide()", in_brackets(tag));
  return fw::ok_status();
}

fw::Status hide_window_for_focus_change(fw::App& app) {
  fw::Window* window = app.window(kMainWindowLabel);
  if (!window) return "Failed to get main window";
  if (auto hidden = window->hide(); !hidden) return "Failed to hide blurred window: " + hidden.error();
  host_log()->debug("[WINDOW_BLUR] Window hidden via window.hide() for focus restoration");
  return fw::ok_status();
}

// Polls until the window is hidden, blocking the calling thread, which is why hide_app() runs it
// on one of its own. Success also needs the settle pause after the hidden probe to run its course.
// A probe error is logged and tried again, while a window that is gone ends the check with a
// failure.
fw::Status wait_for_window_hidden(fw::App& app, const std::string& tag) {
  auto log = host_log();
  auto& clock = host_clock();
  const std::string t = in_brackets(tag);
  const auto start = clock.now();
  milliseconds wait = kFirstHideCheckWait;
  // The elapsed time is cut to whole seconds before it is compared, so 2.9 s counts as 2 s. The
  // limit is tested only between rounds, so the last wait can run past it.
  while (duration_cast<seconds>(clock.now() - start) < kHideCheckLimit) {
    // The wait comes before the first probe, giving the hide time to take effect. A false result
    // means the sleep was stopped, and the check ends with it.
    if (!app_threads().sleep_for(clock, wait)) return t + " " + kHideCheckStoppedText;
    const HiddenProbe probe = ops()->probe_main_window(app);
    switch (probe.kind) {
      case HiddenProbe::Kind::Gone: {
        std::string text = t + " Main window disappeared before its hidden state could be verified";
        log->warn("{}", text);
        return text;
      }
      case HiddenProbe::Kind::Error:
        log->error("{} Error checking visibility: {}", t, probe.error);
        break;
      case HiddenProbe::Kind::Hidden:
        log->debug("{} Window confirmed hidden after {}ms", t,
                   duration_cast<milliseconds>(clock.now() - start).count());
        if (!app_threads().sleep_for(clock, kHideSettleTime)) return t + " " + kHideCheckStoppedText;
        return fw::ok_status();
      case HiddenProbe::Kind::Visible:
        break;
    }
    // Each wait is half as long again as the last, up to the cap. Starting from 100 ms the steps
    // would be 150, 225 and 337 ms, as half of 225 is cut to 112.
    wait = std::min(wait + wait / 2, kMaxHideCheckWait);
  }
  std::string text = t + " Window did not become hidden within " +
                     std::to_string(duration_cast<milliseconds>(kHideCheckLimit).count()) + "ms";
  log->warn("{}", text);
  return text;
}

fw::Status show_app(fw::App& app) { return show_main_window(app, "APP", false); }

// Success means that the hide call went through. That the window is really hidden is told later by
// the window-hidden event, which is not sent if the check fails or its thread does not start.
fw::Status hide_app(fw::App& app) {
  auto log = host_log();
  log->debug("[APP_HIDE] hide_app command invoked - initiating instant hide");
  fw::Window* window = app.window(kMainWindowLabel);
  if (!window) return "Failed to get main window";
  (void)window->set_always_on_top(false);
  if (auto hidden = hide_app_for_focus_restore(app, "APP_HIDE"); !hidden) return hidden;
  log->debug("[APP_HIDE] Application hide initiated - returning immediately");

  // The thread goes on after this function has returned, so the App must outlive the check.
  fw::App* app_ptr = &app;
  auto started = ops()->start_thread("quillory-hide-check", [app_ptr] {
    auto log = host_log();
    if (auto hidden = wait_for_window_hidden(*app_ptr, "APP_HIDE_BG"); !hidden) {
      log->error("[APP_HIDE_BG] Hide verification failed: {}", hidden.error());
      return;
    }
    log->debug("[APP_HIDE_BG] Verification complete - emitting window-hidden event");
    if (auto sent = app_ptr->emit(kWindowHiddenEvent, nullptr); !sent) {
      log->error("[APP_HIDE_BG] Failed to emit window-hidden event: {}", sent.error());
    } else {
      log->debug("[APP_HIDE_BG] window-hidden event emitted successfully");
    }
  });
  // The hide itself has happened; only its confirmation event is lost.
  if (!started) log->error("[APP_HIDE_BG] Failed to start hide verification: {}", started.error());
  return fw::ok_status();
}

fw::Status set_stay_on_top(fw::App& app, bool enabled) {
  auto log = host_log();
  log->debug("[SETTINGS] Setting stay_on_top={}", flag(enabled));
  fw::Window* window = app.window(kMainWindowLabel);
  if (!window) return "Failed to get main window";
  if (auto on_top_set = window->set_always_on_top(enabled); !on_top_set)
    return "Failed to set always_on_top: " + on_top_set.error();
  // Reached only after the window has taken the flag, so a failed call leaves the old preference
  // in force.
  set_stay_on_top_preference(enabled);
  log->debug("[SETTINGS] Applied stay_on_top={}", flag(enabled));
  return fw::ok_status();
}

// Focus changes and destruction are acted on only for the main window, while a close request is
// handled the same way for whichever window sends it.
void handle_window_event(fw::Window& window, fw::WindowEvent& event) {
  auto log = host_log();
  fw::App& app = window.app();
  switch (event.kind) {
    case fw::WindowEvent::Kind::Focused: {
      if (window.label() != kMainWindowLabel) return;
      log->debug("[WINDOW_EVENT] Window focused: {}", flag(event.focused));
      const bool stay = should_stay_on_top();
      if (!event.focused) {
        // With stay on top enabled, losing the focus does not hide the window.
        if (stay) return;
        // A dialog of ours taking the focus is not the user leaving.
        if (ops()->focus_moved_to_own_window(window)) {
          log->debug("[WINDOW_EVENT] Focus moved to one of our own windows; keeping the main window");
          return;
        }
        log->debug("[WINDOW_EVENT] Stay on top is disabled; hiding blurred window");
        if (auto hidden = hide_window_for_focus_change(app); !hidden) {
          capture_native_error("[WINDOW_EVENT] Failed to hide blurred window", hidden.error());
        }
        return;
      }
      fw::Window* main = app.window(kMainWindowLabel);
      if (!main) return;
      // The toggle and hide_app() clear the flag when they hide the window, so the preference is
      // applied again once it has the focus.
      if (auto on_top_set = main->set_always_on_top(stay); !on_top_set) {
        capture_native_error(std::string("[WINDOW_EVENT] Failed to apply always_on_top=") + flag(stay) + " on focus",
                             on_top_set.error());
      } else {
        log->debug("[WINDOW_EVENT] Applied always_on_top={} on focus", flag(stay));
      }
      return;
    }
    case fw::WindowEvent::Kind::CloseRequested:
      // Returning without prevent_close() lets the close go ahead.
      if (APP_EXIT_AUTHORIZED.load()) {
        log->info("[WINDOW_EVENT] Authorized close requested - allowing application exit");
        return;
      }
      log->info("[WINDOW_EVENT] Close requested - waiting for durable renderer shutdown");
      // Holds this close back and asks the renderer to shut down instead. A close that arrives
      // after APP_EXIT_AUTHORIZED is set passes through the branch above.
      event.prevent_close();
      (void)ops()->save_state(app, window);
      // If the request fails, the window stays open, because its close has already been prevented.
      if (auto requested = request_renderer_exit(app); !requested) {
        capture_native_error("[WINDOW_EVENT] Failed to request durable app exit", requested.error());
      }
      return;
    case fw::WindowEvent::Kind::Destroyed:
      // Clears the remembered pointer, which would otherwise outlast the window.
      if (window.label() == kMainWindowLabel) remember_main_window(nullptr);
      return;
    default:
      return;
  }
}

}  // namespace quillory
