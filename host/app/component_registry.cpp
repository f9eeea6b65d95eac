/*
 * Builds the framework's components with the host's settings and hands them to the application
 * builder, which owns them from then on. The settings come from the context's plugin JSON, from
 * its identifier and product name, and from constants here. A path missing in the JSON yields an
 * empty value, not an error. Three components are also kept as plain pointers in
 * registered_components(), for host code that calls them directly.
 */
#include "app/component_registry.h"

#include <cstdlib>

#include <memory>

#include "app/component_calls.h"
#include "app/deep_links.h"
#include "app/shortcuts.h"
#include "clipboard/clipboard_component.h"
#include "common/host_log.h"
#include "config/opener_scope.h"
#include "config/permissions.h"
#include "framework/components/autostart.h"
#include "framework/components/deep_link.h"
#include "framework/components/dialog.h"
#include "framework/components/global_shortcut.h"
#include "framework/components/log.h"
#include "framework/components/opener.h"
#include "framework/components/os.h"
#include "framework/components/single_instance.h"
#include "framework/components/store.h"
#include "framework/components/thumbnail.h"
#include "framework/components/updater.h"
#include "framework/components/window_state.h"

namespace quillory {
namespace {

// Must stay the same text that is_hidden_start and handle_single_instance_launch compare with, or
// a start at login would open the window.
inline constexpr const char* kAutostartLaunchArg = "--hidden";
inline constexpr std::size_t kLogFileMaxBytes = 40000;
// The terminal shows info and up; this variable asks for more (or less).
inline constexpr const char* kLogLevelEnv = "QUILLORY_LOG_LEVEL";
// The backend session (and its sign-in verifier) never sits in the clear.
inline constexpr const char* kSealedStoreKeyPrefix = "quillory-auth-token";

// Follows the keys down through nested objects; a missing key, or a value on the way that is no
// object, gives an empty list. Entries that are not strings are dropped: ["a", 1, "b"] gives "a"
// and "b".
std::vector<std::string> strings_at(const fw::Json& settings, std::initializer_list<const char*> path) {
  const fw::Json* node = &settings;
  for (const char* key : path) {
    // Tested before the index below, which on a const JSON object needs the key to be there.
    if (!node->is_object() || !node->contains(key)) return {};
    node = &(*node)[key];
  }
  std::vector<std::string> out;
  if (node->is_array()) {
    for (const auto& v : *node) {
      if (v.is_string()) out.push_back(v.get<std::string>());
    }
  }
  return out;
}

// The same walk for a single text. Callers cannot tell a missing setting from an empty one.
std::string string_at(const fw::Json& settings, std::initializer_list<const char*> path) {
  const fw::Json* node = &settings;
  for (const char* key : path) {
    if (!node->is_object() || !node->contains(key)) return {};
    node = &(*node)[key];
  }
  return node->is_string() ? node->get<std::string>() : std::string();
}

}  // namespace

// One instance for the whole process. The pointers do not own anything: they are good only while
// the components themselves live.
RegisteredComponents& registered_components() {
  static RegisteredComponents components;
  return components;
}

void register_components(fw::AppBuilder& builder, const AppContext& context) {
  const fw::Json& plugins = context.config.plugins;
  auto& registered = registered_components();

  // When the application is started again, the running process gets the new arguments through this
  // handler, which shows the window or forwards a link.
  builder.component(std::make_unique<fw::SingleInstance>(handle_single_instance_launch));
  builder.component(std::make_unique<fw::OsComponent>());
  fw::StoreOptions store;
  store.sealed_key_prefix = kSealedStoreKeyPrefix;
  // The key's entry is named and tagged with the application's identifier, so a changed identifier
  // no longer names the same key.
  store.secrets = fw::make_desktop_secret_service({
      context.config.identifier + ".StoreKey",
      context.config.product_name + " local data key",
      {{"application", context.config.identifier}, {"purpose", "app-store"}},
  });
  builder.component(std::make_unique<fw::StoreComponent>(std::move(store)));
  builder.component(std::make_unique<ClipboardComponent>());

  fw::OpenerOptions opener;
  // Only the website and the backend's sign-in page, matched on the parsed URL.
  opener.allow = opener_url_check();
  builder.component(std::make_unique<fw::OpenerComponent>(std::move(opener)));

  // The labels are passed as a function, not as a value, because the language can still change
  // after registration: load_settings_at_startup restores it later.
  builder.component(std::make_unique<fw::DialogComponent>(
      fw::make_gtk_dialog_backend([] { return dialog_button_labels(get_current_language()); })));

  fw::DeepLinkOptions deep_link;
  deep_link.schemes = strings_at(plugins, {"deep-link", "desktop", "schemes"});
  deep_link.app_name = context.config.product_name;
  auto deep_link_component = std::make_unique<fw::DeepLink>(std::move(deep_link));
  // Taken before the move below, which leaves deep_link_component null. The two components
  // registered further down that the host also calls follow the same order.
  registered.deep_link = deep_link_component.get();
  builder.component(std::move(deep_link_component));

  fw::UpdaterOptions updater;
  updater.endpoints = strings_at(plugins, {"updater", "endpoints"});
  updater.pubkey = string_at(plugins, {"updater", "pubkey"});
  updater.install_prefix = QUILLORY_INSTALL_PREFIX;
#ifdef QUILLORY_AUTOMATION
  // The update stand-in of a test build makes its certificate at start.
  if (const char* cert = std::getenv(kTestUpdateCertificateEnv); cert && *cert) updater.ca_file = cert;
#endif
  builder.component(std::make_unique<fw::UpdaterComponent>(std::move(updater)));

  fw::log::LogConfig log;
  log.logger_names = {kLogTarget, kPollerLogTarget};
  log.max_file_bytes = kLogFileMaxBytes;
  log.stdout_level_variable = kLogLevelEnv;
  builder.component(std::make_unique<fw::log::LogComponent>(std::move(log)));

  builder.component(std::make_unique<fw::AutostartComponent>(
      std::make_shared<fw::Autostart>(context.config.product_name, std::vector<std::string>{kAutostartLaunchArg})));

  auto window_state = std::make_unique<fw::WindowState>(fw::WindowStateOptions{});
  registered.window_state = window_state.get();
  builder.component(std::move(window_state));

  auto shortcuts = std::make_unique<fw::GlobalShortcut>(handle_global_shortcut);
  registered.global_shortcut = shortcuts.get();
  builder.component(std::move(shortcuts));

  builder.component(std::make_unique<fw::ThumbnailComponent>());
}

}  // namespace quillory
