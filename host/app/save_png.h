#pragma once
// Saving a PNG image the page hands over, where the user picks in a dialog.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"

namespace quillory {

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

// The dialog set_save_dialog() put in place, else the real one.
SaveDialog current_save_dialog();

}  // namespace quillory
