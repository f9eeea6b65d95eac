#pragma once
#include <string>
#include <vector>

#include "framework/app.h"

namespace quillory {

inline constexpr const char* kStoreFileName = "app-store.json";

// Runs once while the application is built, before the page runs. Never fails.
fw::Status app_setup(fw::App& app);

// Restores stay-on-top and the tray language from the page's store file;
// any problem silently keeps the defaults.
void load_settings_at_startup(fw::App& app);

// Any argument, the program name included, exactly "--hidden".
bool is_hidden_start(const std::vector<std::string>& args);

}  // namespace quillory
