#pragma once
// The host's calls into crash reporting and the framework's components, kept
// in one place so the host's logic can be tested without them.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/save_png.h"
#include "app/tray/tray_state.h"
#include "crash/crash_reporting.h"
#include "framework/app.h"
#include "framework/components/dialog.h"

namespace quillory {

// Crash reporting: the returned guard keeps it on while held.
std::shared_ptr<void> start_crash_reporting();

// Window geometry, saved and restored with all six state flags.
fw::Status restore_main_window_state(fw::App& app, fw::Window& window);
fw::Status save_main_window_state(fw::App& app, fw::Window& window);

// Start at login.
fw::Status set_autostart_enabled(fw::App& app, bool enabled);
fw::Result<bool> autostart_enabled(fw::App& app);

// The dialog component's save-file dialog.
fw::Result<std::optional<std::string>> show_save_dialog(fw::App& app, const SaveDialogRequest& request);

// The native dialogs' own texts in the application's language, their
// mnemonics kept off the keys of the global shortcuts.
fw::DialogButtonLabels dialog_button_labels(AppLanguage language);

// A button's mnemonic is Alt+<key>, but the global grab of Alt+S takes that
// press before the dialog sees it. The lower-case ASCII letters and digits
// that Alt alone, with no other modifier, grabs system-wide.
std::string keys_taken_by_global_shortcuts();
// The key of a GTK mnemonic label ("_Save" -> 's'): none without one, and 0
// when it marks a character no single key types ("S_í").
std::optional<char> mnemonic_key(std::string_view label);
// The label with its mnemonic moved to its first letter or digit not in
// `taken`, or dropped when none is left; the text itself is unchanged.
std::string mnemonic_clear_of(std::string_view label, std::string_view taken);
const char* save_image_dialog_title(AppLanguage language);

// The URLs the process was started with (none when that cannot be told).
std::vector<std::string> startup_deep_links(fw::App& app);

}  // namespace quillory
