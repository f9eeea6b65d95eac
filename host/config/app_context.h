#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/asset_table.h"
#include "config/command_authority.h"
#include "config/security_policy.h"
#include "config/semver.h"
#include "framework/app.h"
#include "framework/json.h"

namespace quillory {

// The window as configured, key by key (keys other platforms honour keep
// their values too). "none" values are empty optionals.
struct WindowDefinition {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";
  std::optional<std::string> user_agent;
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<double> x, y;
  double width = 640, height = 480;
  std::optional<double> min_width = 640, min_height = 480;
  std::optional<double> max_width, max_height;
  std::optional<bool> prevent_overflow;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  std::string title = "Quillory";
  bool fullscreen = false;
  bool focus = false;
  bool focusable = true;
  bool transparent = true;
  bool maximized = false;
  bool visible = false;
  bool decorations = false;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  std::optional<std::string> window_classname;
  std::optional<std::string> theme;
  std::string title_bar_style = "Visible";
  std::optional<std::string> traffic_light_position;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> additional_browser_args;
  bool shadow = true;
  std::optional<std::string> window_effects;
  bool incognito = false;
  std::optional<std::string> parent;
  std::optional<std::string> proxy_url;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  std::optional<bool> devtools;
  std::optional<std::string> background_color;
  std::optional<std::string> background_throttling;
  bool javascript_disabled = false;
  bool allow_link_preview = true;
  bool disable_input_accessory_view = false;
};

struct ParsedUrl {
  std::string scheme;
  std::string host;
  int port = -1;
  std::string path;
};

struct BuildConfig {
  std::string frontend_dist = "../dist";
  std::string dev_url_text = "http://localhost:1420/";
  ParsedUrl dev_url;
};

struct AppConfiguration {
  std::string product_name;
  std::string version;
  std::string identifier;
  BuildConfig build;
  std::vector<WindowDefinition> windows;
  SecurityPolicy security;
  std::vector<std::string> bundle_icons;
  fw::Json plugins;  // component name -> settings, in order
};

struct AppPackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct WindowIcon {
  std::uint32_t width = 32;
  std::uint32_t height = 32;
  std::vector<std::uint8_t> rgba;  // width * height * 4
};

// Everything about the program fixed when it was built; immutable once made.
struct AppContext {
  AppConfiguration config;
  AppPackageInfo package_info;
  WindowIcon default_window_icon;
  std::shared_ptr<const CommandAuthority> command_authority;
  EmbeddedAssetTable assets;
};

// The page files built into this program.
const AssetTableData& quillory_page_assets();

// Throws when a constant of the build does not parse (a defect of the build).
AppContext build_app_context();
AppContext build_app_context(const AssetTableData& page_assets);

// The app scheme; the page's origin is app://localhost. "quillory:" is the
// deep-link scheme and never names the app origin.
inline constexpr const char* kAppScheme = "app";

// How the web engine runs the page on this machine (with or without a GPU driver).
fw::WebEngineOptions web_engine_options(bool gpu_driver_present);

fw::AppConfig to_app_config(const AppContext& context, bool automation);

std::vector<std::uint8_t> default_icon_rgba();

}  // namespace quillory
