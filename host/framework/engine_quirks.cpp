// Where this engine needs working around: the GL driver kept out of the UI
// process, whether a GPU is there to accelerate with, and the engine settings
// and features the configuration turns off.
#include <glib.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include "framework/app_impl.h"

namespace fw::detail {

// Neither GTK 3 nor WebKit has a call that keeps this process from loading the
// GL driver (with Mesa's software one: swrast and LLVM), so it is done through
// the variables they and libglvnd read: GDK's GL off, and no EGL vendor to
// load. The web processes need EGL: they get the environment back before the
// first one starts (restore_gl_environment).
void AppImpl::keep_gl_out_of_ui_process() {
  const std::pair<const char*, const char*> settings[] = {{"GDK_GL", "disable"},
                                                          {"__EGL_VENDOR_LIBRARY_DIRS", "/nonexistent"},
                                                          {"__EGL_VENDOR_LIBRARY_FILENAMES", "/nonexistent"}};
  for (const auto& [name, value] : settings) {
    const char* before = g_getenv(name);
    ui_only_environment_.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
    g_setenv(name, value, TRUE);
  }
}

void AppImpl::restore_gl_environment() {
  for (const auto& [name, before] : ui_only_environment_) {
    if (before) g_setenv(name.c_str(), before->c_str(), TRUE);
    else g_unsetenv(name.c_str());
  }
  ui_only_environment_.clear();
}

void apply_web_engine_options(WebKitSettings* settings, const WebEngineOptions& options) {
  switch (options.acceleration) {
    case HardwareAcceleration::Enabled:
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
      break;
    case HardwareAcceleration::Disabled:
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
      break;
    case HardwareAcceleration::EngineDefault:
      break;
  }
  webkit_settings_set_enable_page_cache(settings, options.back_forward_cache);
  if (options.disabled_features.empty()) return;
  WebKitFeatureList* all = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(all, i);
    const std::string id = webkit_feature_get_identifier(feature);
    for (const auto& off : options.disabled_features) {
      if (off == id) webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
  }
  webkit_feature_list_unref(all);
}

}  // namespace fw::detail

namespace fw {

bool gpu_render_node_available() {
  GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
  if (!dir) return false;
  bool found = false;
  while (const char* name = g_dir_read_name(dir)) {
    if (g_str_has_prefix(name, "renderD")) {
      const std::string path = std::string("/dev/dri/") + name;
      if (g_access(path.c_str(), R_OK | W_OK) == 0) {
        found = true;
        break;
      }
    }
  }
  g_dir_close(dir);
  return found;
}

}  // namespace fw
