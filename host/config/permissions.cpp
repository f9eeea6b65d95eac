#include "config/permissions.h"

#include <fnmatch.h>
#include <glib.h>

#include <algorithm>
#include <stdexcept>

#include "config/build_settings.h"
#include "config/security_policy.h"

namespace quillory {

namespace {

struct ManifestSpec {
  const char* component;
  std::vector<std::string> commands;
  // Commands whose allow- permission is in the default group, in group order.
  std::vector<std::string> defaults;
};

// Every component the page could address, with the commands it answers.
const std::vector<ManifestSpec>& manifest_specs() {
  static const std::vector<ManifestSpec> specs = {
      {"autostart", {"disable", "enable", "is_enabled"}, {"enable", "disable", "is_enabled"}},
      {"clipboard-manager", {"clear", "read_image", "read_text", "write_html", "write_image", "write_text"}, {}},
      {"core", {}, {}},
      {"core:app",
       {"app_hide", "app_show", "bundle_type", "default_window_icon", "desktop_version",
        "fetch_data_store_identifiers", "identifier", "name", "remove_data_store", "set_app_theme",
        "set_dock_visibility", "version"},
       {"version", "name", "desktop_version", "identifier", "bundle_type"}},
      {"core:event", {"emit", "emit_to", "listen", "unlisten"}, {"listen", "unlisten", "emit", "emit_to"}},
      {"core:image",
       {"from_bytes", "from_path", "new", "rgba", "size"},
       {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"core:menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"},
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
        "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
        "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"}},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
      {"core:resources", {"close"}, {"close"}},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
        "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"}},
      {"core:webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
        "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
        "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
        "webview_hide", "webview_position", "webview_show", "webview_size"},
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"core:window",
       {"available_monitors",
        "center",
        "close",
        "create",
        "current_monitor",
        "cursor_position",
        "destroy",
        "get_all_windows",
        "hide",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "maximize",
        "minimize",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "request_user_attention",
        "scale_factor",
        "set_always_on_bottom",
        "set_always_on_top",
        "set_background_color",
        "set_badge_count",
        "set_badge_label",
        "set_closable",
        "set_content_protected",
        "set_cursor_grab",
        "set_cursor_icon",
        "set_cursor_position",
        "set_cursor_visible",
        "set_decorations",
        "set_effects",
        "set_enabled",
        "set_focus",
        "set_focusable",
        "set_fullscreen",
        "set_icon",
        "set_ignore_cursor_events",
        "set_max_size",
        "set_maximizable",
        "set_min_size",
        "set_minimizable",
        "set_overlay_icon",
        "set_position",
        "set_progress_bar",
        "set_resizable",
        "set_shadow",
        "set_simple_fullscreen",
        "set_size",
        "set_size_constraints",
        "set_skip_taskbar",
        "set_theme",
        "set_title",
        "set_title_bar_style",
        "set_visible_on_all_workspaces",
        "show",
        "start_dragging",
        "start_resize_dragging",
        "theme",
        "title",
        "toggle_maximize",
        "unmaximize",
        "unminimize"},
       {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
        "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
        "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
        "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
        "is_always_on_top", "internal_toggle_maximize"}},
      {"deep-link", {"get_current", "is_registered", "register", "unregister"}, {"get_current"}},
      {"dialog", {"ask", "confirm", "message", "open", "save"}, {"ask", "confirm", "message", "save", "open"}},
      {"global-shortcut", {"is_registered", "register", "register_all", "unregister", "unregister_all"}, {}},
      {"log", {"log"}, {"log"}},
      {"opener", {"open_path", "open_url", "reveal_item_in_dir"}, {"open_url", "reveal_item_in_dir"}},
      {"os",
       {"arch", "exe_extension", "family", "hostname", "locale", "os_type", "platform", "version"},
       {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}},
      {"store",
       {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save",
        "set", "values"},
       {"load", "get_store", "set", "get", "has", "delete", "clear", "reset", "keys", "values", "entries", "length",
        "reload", "save"}},
      {"updater",
       {"check", "download", "download_and_install", "install"},
       {"check", "download", "install", "download_and_install"}},
      {"window-state",
       {"filename", "restore_state", "save_window_state"},
       {"filename", "restore_state", "save_window_state"}},
  };
  return specs;
}

std::string hyphenated(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

constexpr std::string_view kCorePrefix = "core:";
constexpr std::string_view kPluginPrefix = "plugin:";
constexpr std::string_view kDefaultGroupSuffix = ":default";

// "core:window" -> "window": the name calls use.
std::string call_component(const std::string& manifest) {
  if (manifest.compare(0, kCorePrefix.size(), kCorePrefix) == 0) return manifest.substr(kCorePrefix.size());
  return manifest;
}

bool glob_matches(const std::string& pattern, const std::string& text) {
  return fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

bool caller_matches(const CommandGrant& grant, const CommandCaller& caller) {
  const bool caller_local = !caller.remote_url.has_value();
  if (grant.context == ExecutionContext::Local) {
    if (!caller_local) return false;
  } else if (caller_local || !glob_matches(grant.remote_url_pattern, *caller.remote_url)) {
    return false;
  }
  for (const auto& p : grant.webviews)
    if (glob_matches(p, caller.webview_label)) return true;
  for (const auto& p : grant.windows)
    if (glob_matches(p, caller.window_label)) return true;
  return false;
}

std::vector<CommandGrant> matching(const ResolvedCommandTable& table, const std::string& command,
                                   const CommandCaller& caller) {
  std::vector<CommandGrant> out;
  auto it = table.find(command);
  if (it == table.end()) return out;
  for (const auto& g : it->second.grants)
    if (caller_matches(g, caller)) out.push_back(g);
  return out;
}

// ---- URL matching --------------------------------------------------------

struct UrlParts {
  std::string scheme;
  std::string host;
  int port = -1;
  std::string rest;  // path, then "?query", then "#fragment"
};

bool plain_ascii(const std::string& text) {
  for (unsigned char c : text) {
    // Browsers read "\" as "/" and strip tabs and newlines; refuse rather
    // than guess how the launched browser will parse it.
    if (c <= 0x20 || c >= 0x7f || c == '\\') return false;
  }
  return true;
}

std::optional<UrlParts> split_url(const std::string& text) {
  if (text.empty() || !plain_ascii(text)) return std::nullopt;
  GError* error = nullptr;
  GUri* uri = g_uri_parse(text.c_str(),
                          static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE), &error);
  if (!uri) {
    g_clear_error(&error);
    return std::nullopt;
  }
  UrlParts parts;
  const bool has_userinfo = g_uri_get_userinfo(uri) != nullptr;
  parts.scheme = g_uri_get_scheme(uri);
  if (const char* host = g_uri_get_host(uri)) parts.host = host;
  parts.port = g_uri_get_port(uri);
  parts.rest = g_uri_get_path(uri);
  if (const char* q = g_uri_get_query(uri)) parts.rest += std::string("?") + q;
  if (const char* f = g_uri_get_fragment(uri)) parts.rest += std::string("#") + f;
  g_uri_unref(uri);
  if (has_userinfo) return std::nullopt;
  for (auto* s : {&parts.scheme, &parts.host})
    for (char& c : *s) c = static_cast<char>(g_ascii_tolower(c));
  return parts;
}

}  // namespace

std::string allow_permission_id(std::string_view command) { return "allow-" + hyphenated(command); }
std::string deny_permission_id(std::string_view command) { return "deny-" + hyphenated(command); }

PermissionManifests build_permission_manifests() {
  PermissionManifests manifests;
  for (const auto& spec : manifest_specs()) {
    PermissionManifest m;
    m.component = spec.component;
    for (const auto& cmd : spec.commands) {
      CommandPermission allow{allow_permission_id(cmd), {cmd}, {}, std::nullopt, std::nullopt};
      CommandPermission deny{deny_permission_id(cmd), {}, {cmd}, std::nullopt, std::nullopt};
      m.permissions.emplace(allow.identifier, std::move(allow));
      m.permissions.emplace(deny.identifier, std::move(deny));
    }
    for (const auto& cmd : spec.defaults) m.default_group.permissions.push_back(allow_permission_id(cmd));
    manifests.emplace(m.component, std::move(m));
  }

  auto& core = manifests.at("core");
  for (const char* c : {"path", "event", "window", "webview", "app", "image", "resources", "menu", "tray"})
    core.default_group.permissions.push_back(std::string(kCorePrefix) + c + std::string(kDefaultGroupSuffix));

  auto& opener = manifests.at("opener");
  CommandPermission default_urls{"allow-default-urls", {}, {}, std::vector<ScopeValue>{}, std::nullopt};
  for (const char* p : {"mailto:*", "tel:*", "http://*", "https://*"})
    default_urls.scope_allowed->push_back(ScopeValue{{"url", p}});
  opener.permissions.emplace(default_urls.identifier, std::move(default_urls));
  opener.default_group.permissions.push_back("allow-default-urls");
  return manifests;
}

std::vector<GrantEntry> main_window_grants() {
  std::vector<GrantEntry> grants;
  auto add = [&](const char* component, std::initializer_list<const char*> commands) {
    for (const char* c : commands) grants.push_back({component, allow_permission_id(c), std::nullopt});
  };
  grants.push_back({"core", "default", std::nullopt});
  add("core:app", {"default_window_icon"});
  add("core:window", {"center", "close", "destroy", "hide", "minimize", "request_user_attention",
                      "set_always_on_top", "set_badge_count", "set_badge_label", "set_focus", "set_position",
                      "set_size", "show", "start_dragging", "toggle_maximize", "unminimize"});
  add("clipboard-manager", {"clear", "read_image", "read_text", "write_image", "write_text"});
  for (const char* c : {"deep-link", "log", "store", "updater", "window-state"})
    grants.push_back({c, "default", std::nullopt});
  add("dialog", {"ask", "message"});
  add("global-shortcut", {"is_registered", "register", "unregister_all"});
  grants.push_back({"opener", allow_permission_id("open_url"), opener_url_scope()});
  add("os", {"hostname", "platform"});
  return grants;
}

ResolvedAccess resolve_grants(const PermissionManifests& manifests, const std::vector<GrantEntry>& grants,
                              const std::vector<std::string>& window_patterns) {
  ResolvedAccess out;
  std::uint64_t next_scope_id = 1;

  auto find_manifest = [&](const std::string& component) -> const PermissionManifest& {
    auto it = manifests.find(component);
    if (it == manifests.end()) throw std::logic_error("grant names no manifest: " + component);
    return it->second;
  };

  auto apply = [&](const PermissionManifest& m, const CommandPermission& p, std::optional<std::uint64_t> scope_id) {
    const std::string prefix = std::string(kPluginPrefix) + call_component(m.component) + "|";
    CommandGrant grant;
    grant.windows = window_patterns;
    grant.scope_id = scope_id;
    for (const auto& cmd : p.commands_allowed) out.granted[prefix + cmd].grants.push_back(grant);
    for (const auto& cmd : p.commands_denied) out.denied[prefix + cmd].grants.push_back(grant);
  };

  // A group names permissions of its own manifest or other manifests' groups.
  std::function<void(const PermissionManifest&, const std::string&, std::optional<std::uint64_t>)> expand =
      [&](const PermissionManifest& m, const std::string& id, std::optional<std::uint64_t> scope_id) {
        if (id == "default") {
          for (const auto& member : m.default_group.permissions) expand(m, member, scope_id);
          return;
        }
        if (id.size() > kDefaultGroupSuffix.size() && id.ends_with(kDefaultGroupSuffix)) {
          expand(find_manifest(id.substr(0, id.size() - kDefaultGroupSuffix.size())), "default", scope_id);
          return;
        }
        auto it = m.permissions.find(id);
        if (it == m.permissions.end()) throw std::logic_error("no permission " + id + " in " + m.component);
        apply(m, it->second, scope_id);
      };

  for (const auto& g : grants) {
    std::optional<std::uint64_t> scope_id;
    if (g.scope) {
      scope_id = next_scope_id++;
      out.scopes.emplace(*scope_id, *g.scope);
    }
    expand(find_manifest(g.component), g.permission, scope_id);
  }
  return out;
}

std::string acl_refusal_text(const std::string& command_name) {
  return "Command " + command_name + " not allowed by ACL";
}

ResolvedCommandAuthority::ResolvedCommandAuthority(PermissionManifests manifests, ResolvedCommandTable granted,
                                                   ResolvedCommandTable denied, ScopeTable scopes)
    : manifests_(std::move(manifests)),
      granted_(std::move(granted)),
      denied_(std::move(denied)),
      scopes_(std::move(scopes)) {}

std::optional<std::vector<CommandGrant>> ResolvedCommandAuthority::resolve_locked(const std::string& command,
                                                                                  const CommandCaller& caller) const {
  if (!matching(denied_, command, caller).empty()) return std::nullopt;
  auto kept = matching(granted_, command, caller);
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::optional<std::vector<CommandGrant>> ResolvedCommandAuthority::resolve_access(const std::string& command,
                                                                                  const CommandCaller& caller) const {
  std::lock_guard lock(mutex_);
  return resolve_locked(command, caller);
}

fw::Status ResolvedCommandAuthority::check(const std::string& command, const CommandCaller& caller) const {
  if (command.compare(0, kPluginPrefix.size(), kPluginPrefix) != 0) return fw::ok_status();
  if (!resolve_access(command, caller)) return acl_refusal_text(command);
  return fw::ok_status();
}

CommandScope ResolvedCommandAuthority::command_scope(const std::string& command, const CommandCaller& caller) const {
  std::lock_guard lock(mutex_);
  CommandScope out;
  auto kept = resolve_locked(command, caller);
  if (!kept) return out;
  std::vector<std::uint64_t> seen;
  for (const auto& g : *kept) {
    if (!g.scope_id || std::find(seen.begin(), seen.end(), *g.scope_id) != seen.end()) continue;
    seen.push_back(*g.scope_id);
    auto it = scopes_.find(*g.scope_id);
    if (it == scopes_.end()) continue;
    out.allowed.insert(out.allowed.end(), it->second.allowed.begin(), it->second.allowed.end());
    out.denied.insert(out.denied.end(), it->second.denied.begin(), it->second.denied.end());
  }
  return out;
}

fw::Status ResolvedCommandAuthority::authorize(const std::string& component, const std::string& command,
                                               const std::string& window_label) const {
  // One web view per window, labelled like it; the framework only routes
  // calls from the app's own page.
  return check(std::string(kPluginPrefix) + component + "|" + command, CommandCaller{window_label, window_label, {}});
}

std::shared_ptr<const ResolvedCommandAuthority> build_command_authority() {
  auto manifests = build_permission_manifests();
  auto access = resolve_grants(manifests, main_window_grants(), {"main"});
  return std::make_shared<const ResolvedCommandAuthority>(std::move(manifests), std::move(access.granted),
                                                          std::move(access.denied), std::move(access.scopes));
}

// ---- opener scope --------------------------------------------------------

CommandScope opener_url_scope() {
  namespace bs = build_settings;
  const std::string website = origin_of(bs::BUILD_WEBSITE_URL);
  const auto sep = website.find("://") + 3;
  std::string www = website;
  if (website.compare(sep, 4, "www.") != 0) www.insert(sep, "www.");
  CommandScope scope;
  for (const std::string& p : {website + "/*", www + "/*", origin_of(bs::HOST_WEBSITE_SANDBOX_URL) + "/*",
                               origin_of(bs::BUILD_SUPABASE_URL) + "/auth/v1/authorize*"})
    scope.allowed.push_back(ScopeValue{{"url", p}});
  return scope;
}

bool url_matches_scope_pattern(const std::string& pattern, const std::string& url) {
  auto want = split_url(pattern);
  auto got = split_url(url);
  if (!want || !got) return false;
  if (want->scheme != got->scheme || want->port != got->port) return false;
  if (want->host != "*" && want->host != got->host) return false;
  return fnmatch(want->rest.c_str(), got->rest.c_str(), FNM_NOESCAPE) == 0;
}

bool opener_scope_permits(const CommandScope& scope, const std::string& url) {
  auto any = [&](const std::vector<ScopeValue>& values) {
    for (const auto& v : values) {
      if (v.is_object() && v.contains("url") && v["url"].is_string() &&
          url_matches_scope_pattern(v["url"].get<std::string>(), url))
        return true;
    }
    return false;
  };
  return any(scope.allowed) && !any(scope.denied);
}

std::function<bool(const std::string& url)> opener_url_check() {
  return [scope = opener_url_scope()](const std::string& url) { return opener_scope_permits(scope, url); };
}

fw::Status ResolvedCommandAuthority::authorize_name(const std::string& name, const std::string& window_label) const {
  return check(name, CommandCaller{window_label, window_label, {}});
}

}  // namespace quillory
