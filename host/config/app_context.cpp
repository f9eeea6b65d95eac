#include "config/app_context.h"

#include <gio/gio.h>
#include <glib.h>

#include <cmath>
#include <stdexcept>

#include "config/asset_resolver.h"
#include "config/build_settings.h"
#include "config/permissions.h"

namespace quillory {

namespace {

namespace bs = build_settings;

constexpr const char* kVersion = QUILLORY_VERSION_TEXT;  // the project version, from CMake

ParsedUrl parse_url(const std::string& text) {
  GError* error = nullptr;
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
  if (!uri) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error("invalid URL constant " + text + ": " + message);
  }
  ParsedUrl out;
  out.scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
  out.host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  out.port = g_uri_get_port(uri);
  out.path = g_uri_get_path(uri) ? g_uri_get_path(uri) : "";
  g_uri_unref(uri);
  if (out.scheme.empty() || out.host.empty()) throw std::runtime_error("URL constant without host: " + text);
  return out;
}

PageOrigins page_origins() {
  PageOrigins o;
  o.website = origin_of(bs::BUILD_WEBSITE_URL);
  o.website_sandbox = origin_of(bs::HOST_WEBSITE_SANDBOX_URL);
  o.backend_http = std::string(bs::HOST_BACKEND_HTTP_ORIGIN);
  o.backend_ws = std::string(bs::HOST_BACKEND_WS_ORIGIN);
  o.error_reports = std::string(bs::HOST_ERROR_REPORT_ORIGIN);
  o.error_report_ingest = std::string(bs::HOST_ERROR_REPORT_INGEST_ORIGIN);
  return o;
}

fw::Json plugin_settings() {
  fw::Json plugins = fw::Json::object();
  fw::Json updater = fw::Json::object();
  updater["endpoints"] = fw::Json::array({std::string(bs::HOST_UPDATE_ENDPOINT)});
  updater["pubkey"] = std::string(bs::HOST_UPDATE_PUBKEY);
  updater["windows"] = fw::Json{{"installMode", "passive"}};
  plugins["updater"] = std::move(updater);
  plugins["deep-link"] = fw::Json{{"desktop", fw::Json{{"schemes", fw::Json::array({"quillory"})}}}};
  return plugins;
}

}  // namespace

std::vector<std::uint8_t> default_icon_rgba() {
  // A violet rounded square with a white ring: legible at 32 px.
  constexpr int kSize = 32;
  std::vector<std::uint8_t> rgba(kSize * kSize * 4, 0);
  const double c = (kSize - 1) / 2.0;
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const double dx = std::max(std::abs(x - c) - 9.5, 0.0);
      const double dy = std::max(std::abs(y - c) - 9.5, 0.0);
      const bool inside = std::hypot(dx, dy) <= 6.0;
      if (!inside) continue;
      const double r = std::hypot(x - c, y - c);
      const bool ring = (r >= 6.0 && r <= 9.0) || (x >= 19 && y >= 19 && x - y >= -2 && x - y <= 2 && x <= 25);
      std::uint8_t* px = &rgba[(y * kSize + x) * 4];
      if (ring) {
        px[0] = 255, px[1] = 255, px[2] = 255;
      } else {
        px[0] = 108, px[1] = 76, px[2] = 230;
      }
      px[3] = 255;
    }
  }
  return rgba;
}

AppContext build_app_context() { return build_app_context(quillory_page_assets()); }

AppContext build_app_context(const AssetTableData& page_assets) {
  AppConfiguration config;
  config.product_name = "Quillory";
  config.version = kVersion;
  config.identifier = std::string(bs::HOST_APP_IDENTIFIER);
  if (config.identifier.empty() || !g_application_id_is_valid(config.identifier.c_str())) {
    throw std::runtime_error("invalid application identifier: " + config.identifier);
  }

  config.windows.push_back(WindowDefinition{});

  config.security.release = build_release_policy(page_origins());
  config.security.dev = build_dev_policy(config.security.release);
  config.security.asset_protocol_scope = "**/assets/**";
  config.security.inline_capabilities = false;
  config.security.modify_policy_on_serve = true;

  config.build.dev_url = parse_url(config.build.dev_url_text);

  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};
  config.plugins = plugin_settings();

  EmbeddedAssetTable assets(page_assets);

  AppPackageInfo info;
  info.name = "Quillory";
  auto version = parse_semver(kVersion);
  if (!version) throw std::runtime_error(std::string("invalid version constant ") + kVersion);
  info.version = *version;
  info.authors = std::string(bs::HOST_AUTHORS);
  info.description = "A secure and cross-platform Smart Paste/Notes app";
  info.package_name = "quillory";

  WindowIcon icon;
  icon.rgba = default_icon_rgba();

  std::shared_ptr<const CommandAuthority> authority = build_command_authority();

  return AppContext{std::move(config), std::move(info), std::move(icon), std::move(authority), assets};
}

fw::WebEngineOptions web_engine_options(bool gpu_driver_present) {
  fw::WebEngineOptions options;
  // Without a GPU driver WebKit composites through Mesa's software GL (LLVM and
  // swrast mapped in both processes). Measured here with that path and with
  // acceleration off: 257 vs 137 MB for all processes idle, 332 vs 154 MB with
  // a 4K image, scroll frames p95 101 vs 17 ms, first painted frame 573 vs
  // 428 ms. With a driver the engine's own choice stands: not measured here.
  options.acceleration =
      gpu_driver_present ? fw::HardwareAcceleration::EngineDefault : fw::HardwareAcceleration::Disabled;
  // Painting through that software GL is CPU work all the same, and under load
  // it crashes the web process: its painting workers die inside LLVM and
  // swrast. Without a GPU driver the page is painted by the CPU rasterizer.
  options.cpu_painting = !gpu_driver_present;
  // Web features the page never uses: each costs memory or start-up when on
  // (speech synthesis loads its voices, WebGL and media their back ends).
  options.disabled_features = {"WebGL",          "WebAudio",      "SpeechSynthesisAPI", "Gamepads",
                               "GeolocationAPI", "Notifications", "MediaSession",       "MediaSource",
                               "MediaDevices",   "MediaRecorder", "ServiceWorkers",     "WebCodecsVideo",
                               "WebCodecsAudio"};
  // WebKit's memory watch was nearly all of the app's idle CPU: 45-57 ms a
  // minute, 2-8 ticks per 20 s (the web process reading its 1,500-mapping
  // smaps every 30 s, the UI process /proc/meminfo a byte per read every 5 s);
  // 3-5 ms a minute without it, the clipboard poller's. It freed
  // nothing measurable: web process PSS 80 / 105 / 253 MB idle with text, a
  // 4K and an 8000x6000 image, with it and without; 70 s after a 4K intake
  // the web process held 79 MB of anonymous memory with it, 80 without.
  options.memory_pressure_monitor = false;
  // Nor GL in the host process without a driver: Mesa and LLVM stayed mapped
  // there for GDK's GLX probe and WebKit's EGL display, drawing nothing. Host
  // RSS 157 vs 103 MB, private 31 vs 20 MB; all processes idle with text 260
  // vs 246 MB shared among themselves alone (the web process now carries the
  // LLVM pages it shared with the host); first painted frame 680 vs 560 ms.
  options.ui_process_gl = gpu_driver_present;
  // One page, never navigated away from: nothing to keep for "back".
  options.back_forward_cache = false;
  // The web process decodes images from the clipboard and from synced rows:
  // it runs fenced off from the user's files where the system allows it.
  options.sandbox = true;
  return options;
}

fw::AppConfig to_app_config(const AppContext& context, bool automation) {
  fw::AppConfig out;
  out.identifier = context.config.identifier;
  out.product_name = context.config.product_name;
  out.version = context.package_info.version.text();
  out.scheme = kAppScheme;
  for (const WindowDefinition& w : context.config.windows) {
    if (!w.create) continue;
    fw::WindowDefinition fwd;
    fwd.label = w.label;
    fwd.url = w.url;
    fwd.title = w.title;
    fwd.width = static_cast<int>(std::lround(w.width));
    fwd.height = static_cast<int>(std::lround(w.height));
    fwd.min_width = static_cast<int>(std::lround(w.min_width.value_or(0)));
    fwd.min_height = static_cast<int>(std::lround(w.min_height.value_or(0)));
    fwd.create = w.create;
    fwd.visible = w.visible;
    fwd.decorations = w.decorations;
    fwd.transparent = w.transparent;
    fwd.shadow = w.shadow;
    fwd.focus = w.focus;
    fwd.resizable = w.resizable;
    fwd.always_on_top = w.always_on_top;
    fwd.skip_taskbar = w.skip_taskbar;
    fwd.drag_drop_enabled = w.drag_drop_enabled;
    fwd.devtools = w.devtools.value_or(false);
    fwd.icon_rgba = context.default_window_icon.rgba;
    fwd.icon_width = static_cast<int>(context.default_window_icon.width);
    fwd.icon_height = static_cast<int>(context.default_window_icon.height);
    out.windows.push_back(std::move(fwd));
  }
  out.assets = make_asset_resolver(context.assets, context.config.security.release);
  out.authorize = [authority = context.command_authority](const std::string& component, const std::string& cmd,
                                                          const std::string& window_label) -> fw::Status {
    return authority->authorize(component, cmd, window_label);
  };
  // The whole name, so a malformed one ("plugin:foo") is refused as written.
  out.authorize_command = [authority = context.command_authority](const std::string& name,
                                                                  const std::string& window_label) -> fw::Status {
    return authority->authorize_name(name, window_label);
  };
  out.automation = automation;
  return out;
}

}  // namespace quillory
