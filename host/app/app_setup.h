#pragma once
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/tray/tray_state.h"
#include "framework/app.h"

namespace quillory {

inline constexpr const char* kStoreFileName = "app-store.json";

// Runs once while the application is built, before the page runs. Never fails.
fw::Status app_setup(fw::App& app);

// Restores stay-on-top and the tray language from the page's store file;
// any problem silently keeps the defaults.
void load_settings_at_startup(fw::App& app);

// When the last end could not save the store file, the text it held is kept
// beside it (or in the app's state or runtime folder): the user is told where,
// and how to put it back, by a message shown once the start is under way.
void tell_of_unsaved_changes(fw::App& app);
// The message's title and text for the kept copies, in the app's language.
std::pair<std::string, std::string> unsaved_changes_message(AppLanguage language,
                                                            const std::vector<std::filesystem::path>& kept,
                                                            const std::filesystem::path& store);

// Any argument, the program name included, exactly "--hidden".
bool is_hidden_start(const std::vector<std::string>& args);

}  // namespace quillory
