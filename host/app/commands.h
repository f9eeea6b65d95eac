#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"

namespace quillory {

// The command handler: true when `call` names one of the application's
// commands (exact, case-sensitive); false leaves it to the framework.
bool dispatch_command(fw::App& app, const fw::InvocationPtr& call);

// Every application command name, in table order.
const std::vector<std::string>& application_command_names();

struct SaveDialogRequest {
  std::string default_filename;
  std::string filter_name;
  std::vector<std::string> extensions;
};
// Blocks until the user answers: nullopt when cancelled, otherwise the chosen
// file as a path or a URL; a failure when no dialog can be shown.
using SaveDialog = std::function<fw::Result<std::optional<std::string>>(fw::App&, const SaveDialogRequest&)>;

// Replaces the save dialog (tests); an empty function restores the real one.
void set_save_dialog(SaveDialog dialog);

// Returns false when the user cancelled the dialog.
fw::Result<bool> save_png_image_file(fw::App& app, const std::string& default_filename,
                                     const std::vector<std::uint8_t>& png_bytes, const SaveDialog& dialog);

}  // namespace quillory
