#pragma once
#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"
#include "framework/app.h"
#include "framework/components/global_shortcut.h"

namespace quillory {

inline constexpr const char* kShowHideShortcut = "alt+v";
inline constexpr const char* kCaptureSelectionShortcut = "alt+s";
// Every key combination the app grabs system-wide.
inline constexpr std::array<const char*, 2> kGlobalShortcuts = {kShowHideShortcut, kCaptureSelectionShortcut};
// Presses of one action closer than this to its last accepted press are dropped.
inline constexpr std::chrono::milliseconds kShortcutDebounce{200};

enum class ShortcutAction { ShowHide, CaptureSelection };

struct ShortcutRegistration {
  std::string shortcut;
  bool registered = false;
};

struct ShortcutRegistrationStatus {
  ShortcutRegistration show_hide;
  ShortcutRegistration capture_selection;
  // {"showHide":{...},"captureSelection":{...}}, keys in this order.
  fw::Json to_json() const;
};

// The last accepted trigger of one action, on the monotonic clock (a wall
// clock stepping back must not leave the shortcuts dead).
struct ShortcutDebounceRecord {
  std::mutex mutex;
  std::optional<Clock::time_point> last;
};
extern ShortcutDebounceRecord LAST_SHORTCUT_TRIGGER;
extern ShortcutDebounceRecord LAST_SELECTION_CAPTURE_TRIGGER;

// Asks the global-shortcut component to grab one accelerator.
using ShortcutRegistrar = std::function<fw::Status(fw::App&, const std::string& accelerator)>;
// An empty function restores the component.
void set_shortcut_registrar(ShortcutRegistrar registrar);

fw::Result<ShortcutRegistrationStatus> register_global_shortcuts(fw::App& app);
std::optional<ShortcutAction> shortcut_action_for_os(const fw::Shortcut& shortcut);
bool should_process_shortcut_trigger(ShortcutDebounceRecord& record, const std::string& tag);
void handle_global_shortcut(fw::App& app, const fw::Shortcut& shortcut, fw::ShortcutState state);

// Forgets both debounce records (tests).
void reset_shortcut_triggers();

}  // namespace quillory
