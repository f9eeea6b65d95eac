#include "app/component_calls.h"

#include "app/component_registry.h"
#include "common/host_log.h"
#include "framework/components/autostart.h"
#include "framework/components/deep_link.h"
#include "framework/components/dialog.h"
#include "framework/components/window_state.h"

namespace quillory {

std::shared_ptr<void> start_crash_reporting() {
  auto guard = init_sentry_guard();
  if (!guard) return nullptr;
  return std::make_shared<SentryGuard>(std::move(*guard));
}

fw::Status restore_main_window_state(fw::App&, fw::Window& window) {
  auto* component = registered_components().window_state;
  if (!component) return fw::ok_status();
  return component->restore_state(window, fw::kStateAll);
}

fw::Status save_main_window_state(fw::App&, fw::Window&) {
  auto* component = registered_components().window_state;
  if (!component) return fw::ok_status();
  return component->save_window_state(fw::kStateAll);
}

namespace {
constexpr const char* kAutostartUnavailable = "Start at login is not available";
constexpr const char* kSaveDialogUnavailable = "Save dialog is not available";
}  // namespace

fw::Status set_autostart_enabled(fw::App& app, bool enabled) {
  auto autostart = app.try_state<fw::Autostart>();
  if (!autostart) return kAutostartUnavailable;
  return enabled ? autostart->enable() : autostart->disable();
}

fw::Result<bool> autostart_enabled(fw::App& app) {
  auto autostart = app.try_state<fw::Autostart>();
  if (!autostart) return fw::Result<bool>::fail(kAutostartUnavailable);
  return autostart->is_enabled();
}

fw::Result<std::optional<std::string>> show_save_dialog(fw::App& app, const SaveDialogRequest& request) {
  auto backend = app.try_state<fw::DialogBackend>();
  if (!backend) {
    host_log()->error("[DIALOG] No dialog backend; the save dialog cannot open");
    return fw::Result<std::optional<std::string>>::fail(kSaveDialogUnavailable);
  }
  fw::SaveDialogRequest dialog;
  if (fw::Window* main = app.window("main")) dialog.parent = main->gtk_window();
  dialog.title = save_image_dialog_title(get_current_language());
  dialog.suggested_name = request.default_filename;
  dialog.filters.push_back(fw::FileFilter{request.filter_name, request.extensions});
  return backend->save_file(dialog);
}

fw::DialogButtonLabels dialog_button_labels(AppLanguage language) {
  switch (language) {
    case AppLanguage::Es:
      return {"_Aceptar", "_Cancelar", "_Sí", "_No", "_Guardar"};
    case AppLanguage::Pt:
      return {"_OK", "_Cancelar", "_Sim", "_Não", "_Salvar"};
    case AppLanguage::En:
      break;
  }
  return {"_OK", "_Cancel", "_Yes", "_No", "_Save"};
}

const char* save_image_dialog_title(AppLanguage language) {
  switch (language) {
    case AppLanguage::Es:
      return "Guardar imagen";
    case AppLanguage::Pt:
      return "Salvar imagem";
    case AppLanguage::En:
      break;
  }
  return "Save Image";
}

std::vector<std::string> startup_deep_links(fw::App&) {
  auto* component = registered_components().deep_link;
  if (!component) return {};
  return component->get_current();
}

}  // namespace quillory
