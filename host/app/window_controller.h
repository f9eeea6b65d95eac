#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "framework/app.h"

namespace quillory {

inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kWindowHiddenEvent = "window-hidden";
inline constexpr const char* kHideCheckStoppedText = "The application is shutting down";

// A hide right after a show is taken for a double press: the toggle shows again.
inline constexpr std::chrono::milliseconds kRecentActivationWindow{150};
inline constexpr std::chrono::milliseconds kFirstHideCheckWait{10};
inline constexpr std::chrono::milliseconds kMaxHideCheckWait{100};
inline constexpr std::chrono::seconds kHideCheckLimit{2};
inline constexpr std::chrono::milliseconds kHideSettleTime{80};

// What a hide check sees of the main window from any thread.
struct HiddenProbe {
  enum class Kind { Gone, Visible, Hidden, Error };
  Kind kind = Kind::Gone;
  std::string error;  // Error only
};

// The parts of the world the window controller needs beyond the window's own
// operations (fw::Window); the real one sits on the framework's main window
// and the window-state component, tests swap in a fake.
class WindowOps {
 public:
  virtual ~WindowOps() = default;
  // Saved geometry with all six state flags (main thread).
  virtual fw::Status restore_state(fw::App& app, fw::Window& window) = 0;
  virtual fw::Status save_state(fw::App& app, fw::Window& window) = 0;
  // On a focus loss (main thread): the focus went to another window of ours,
  // such as a dialog that is transient for the main window.
  virtual bool focus_moved_to_own_window(fw::Window& main) = 0;
  // Any thread: never touches the toolkit off the main thread.
  virtual HiddenProbe probe_main_window(fw::App& app) = 0;
  // Starts a background thread that is joined before the App goes.
  virtual fw::Status start_thread(const std::string& name, std::function<void()> body) = 0;
};

std::shared_ptr<WindowOps> real_window_ops();
// The main window as background hide checks see it; set on the main thread
// at start-up, cleared when the window is destroyed.
void remember_main_window(fw::Window* window);
// Null restores the real operations.
void set_window_ops(std::shared_ptr<WindowOps> ops);

// STAY_ON_TOP_ENABLED: the stay-on-top preference, on until the settings say otherwise.
bool should_stay_on_top();
void set_stay_on_top_preference(bool enabled);
// Forgets the last completed show (tests).
void reset_window_activation();

// The show sequence every caller uses; `tag` names the caller in log lines.
// Only the start-up show restores the saved window state.
fw::Status show_main_window(fw::App& app, const std::string& tag, bool restore_state);

// The show/hide toggle of the shortcut and the tray.
void handle_window_visibility(fw::App& app, fw::Window& window);
// The toggle behind the native-setup gate (tray Show/Hide).
void handle_window_visibility_if_native_open(fw::App& app, fw::Window& window);

// Hides the main window so the focus returns to the application the user came from.
fw::Status hide_app_for_focus_restore(fw::App& app, const std::string& tag);
fw::Status hide_window_for_focus_change(fw::App& app);
// Blocks a background thread until the main window reports itself unmapped;
// gives up at once when the application's threads are told to stop.
fw::Status wait_for_window_hidden(fw::App& app, const std::string& tag);

// Page commands.
fw::Status show_app(fw::App& app);
fw::Status hide_app(fw::App& app);
fw::Status set_stay_on_top(fw::App& app, bool enabled);

void handle_window_event(fw::Window& window, fw::WindowEvent& event);

}  // namespace quillory
