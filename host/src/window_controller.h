#pragma once
#include <string>

#include "framework/app.h"

namespace quillory {

inline constexpr const char* kMainWindowLabel = "main";

// STAY_ON_TOP_ENABLED: the stay-on-top preference, on until the settings say otherwise.
bool should_stay_on_top();
void set_stay_on_top_preference(bool enabled);

// The show sequence every caller uses; `tag` names the caller in log lines.
// Only the start-up show restores the saved window state.
fw::Status show_main_window(fw::App& app, const std::string& tag, bool restore_state);

// Page commands.
fw::Status show_app(fw::App& app);
fw::Status hide_app(fw::App& app);
fw::Status set_stay_on_top(fw::App& app, bool enabled);

void handle_window_event(fw::Window& window, fw::WindowEvent& event);

}  // namespace quillory
