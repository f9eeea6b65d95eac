/*
 * Turns a fixed table of components and their commands into the permission manifests that
 * resolve_grants expands. Each command yields an allow- and a deny- permission, and each
 * component's defaults become the members of its default group. Two manifests are then completed
 * by hand: "core" has no commands and gets a group made of other manifests' groups, and "opener"
 * gets a permission that holds URL patterns. Identifiers are always made by allow_permission_id
 * and deny_permission_id, so the names used in grants and the keys stored here agree.
 */
#include "config/permissions.h"

#include <algorithm>

namespace quillory {
namespace {

// One row of the table. Each entry in defaults must also stand in commands: the group stores only
// the allow- identifier, and resolve_grants throws std::logic_error when expanding a group whose
// member has no permission in the manifest.
struct ManifestSpec {
  // The manifest key, with "core:" kept. The prefix is dropped only later, when resolve_grants
  // builds the names that calls use.
  const char* component;
  std::vector<std::string> commands;
  // Commands whose allow- permission is in the default group, in group order.
  std::vector<std::string> defaults;
};

// Every component the page could address, with the commands it answers.
const std::vector<ManifestSpec>& manifest_specs() {
  // Built on the first call and shared afterwards, so the returned reference stays valid. A row
  // with empty defaults, such as "clipboard-manager", makes its "default" grant expand to nothing,
  // so its commands have to be granted one by one. Commands left out of defaults, such as
  // "open_path" of "opener" or "hostname" of "os", likewise need a grant of their own.
  static const std::vector<ManifestSpec> specs = {
      {"autostart", {"disable", "enable", "is_enabled"}, {"enable", "disable", "is_enabled"}},
      {"clipboard-manager", {"clear", "read_image", "read_text", "write_html", "write_image", "write_text"}, {}},
      {"core", {}, {}},
      {"core:app",
       {"app_hide", "app_show", "bundle_type", "default_window_icon", "desktop_version", "fetch_data_store_identifiers",
        "identifier", "name", "remove_data_store", "set_app_theme", "set_dock_visibility", "version"},
       {"version", "name", "desktop_version", "identifier", "bundle_type"}},
      {"core:event", {"emit", "emit_to", "listen", "unlisten"}, {"listen", "unlisten", "emit", "emit_to"}},
      {"core:image",
       {"from_bytes", "from_path", "new", "png", "rgba", "sha256", "size"},
       {"new", "from_bytes", "from_path", "png", "rgba", "sha256", "size"}},
      {"core:menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"},
       {"new",
        "append",
        "prepend",
        "insert",
        "remove",
        "remove_at",
        "items",
        "get",
        "popup",
        "create_default",
        "set_as_app_menu",
        "set_as_window_menu",
        "text",
        "set_text",
        "is_enabled",
        "set_enabled",
        "set_accelerator",
        "set_as_windows_menu_for_nsapp",
        "set_as_help_menu_for_nsapp",
        "is_checked",
        "set_checked",
        "set_icon"}},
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
       {"get_all_windows",    "scale_factor",
        "inner_position",     "outer_position",
        "inner_size",         "outer_size",
        "is_fullscreen",      "is_minimized",
        "is_maximized",       "is_focused",
        "is_decorated",       "is_resizable",
        "is_maximizable",     "is_minimizable",
        "is_closable",        "is_visible",
        "is_enabled",         "title",
        "current_monitor",    "primary_monitor",
        "monitor_from_point", "available_monitors",
        "cursor_position",    "theme",
        "is_always_on_top",   "internal_toggle_maximize"}},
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
        "set", "splice", "values"},
       {"load", "get_store", "set", "splice", "get", "has", "delete", "clear", "reset", "keys", "values", "entries",
        "length", "reload", "save"}},
      {"thumbnail", {"data_url"}, {}},
      {"updater",
       {"check", "download", "download_and_install", "install"},
       {"check", "download", "install", "download_and_install"}},
      {"window-state",
       {"filename", "restore_state", "save_window_state"},
       {"filename", "restore_state", "save_window_state"}},
  };
  return specs;
}

// Replaces every underscore, so "download_and_install" becomes "download-and-install". Two
// commands of one component that differ only in "_" and "-" would share an identifier, and emplace
// would keep just the first.
std::string hyphenated(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

}  // namespace

std::string allow_permission_id(std::string_view command) { return "allow-" + hyphenated(command); }
std::string deny_permission_id(std::string_view command) { return "deny-" + hyphenated(command); }

// Fills the plain manifests from the table first, because the steps for "core" and "opener" look
// up entries that must already exist; at() throws std::out_of_range if a row is removed from the
// table.
PermissionManifests build_permission_manifests() {
  PermissionManifests manifests;
  for (const auto& spec : manifest_specs()) {
    PermissionManifest m;
    m.component = spec.component;
    for (const auto& cmd : spec.commands) {
      // Only the identifier is hyphenated. The command keeps its underscores, since it becomes
      // part of the lookup key: "read_text" gives "allow-read-text" here but
      // "plugin:clipboard-manager|read_text" in the resolved table.
      CommandPermission allow{allow_permission_id(cmd), {cmd}, {}, std::nullopt, std::nullopt};
      CommandPermission deny{deny_permission_id(cmd), {}, {cmd}, std::nullopt, std::nullopt};
      // The move is only a cast here. The map's pair copies the identifier into its key before it
      // moves the permission into its value, so the key is not read from a moved-from string.
      m.permissions.emplace(allow.identifier, std::move(allow));
      m.permissions.emplace(deny.identifier, std::move(deny));
    }
    // Keeps the order of defaults, which may differ from that of commands; the group is later
    // expanded in this order.
    for (const auto& cmd : spec.defaults) m.default_group.permissions.push_back(allow_permission_id(cmd));
    manifests.emplace(m.component, std::move(m));
  }

  // "core" carries no commands of its own, so its group names other groups in full, for example
  // "core:path:default". resolve_grants cuts off the suffix and looks up the manifest "core:path",
  // so each name in this list needs a row in the table, and a new "core:" component is reached by
  // the "core" default only if it is added here.
  auto& core = manifests.at("core");
  for (const char* c : {"path", "event", "window", "webview", "app", "image", "resources", "menu", "tray"})
    core.default_group.permissions.push_back(std::string(kCorePrefix) + c + std::string(kDefaultGroupSuffix));

  auto& opener = manifests.at("opener");
  // Names no commands, so expanding it adds no entry to the command tables. scope_allowed starts
  // as an engaged empty vector because the loop below dereferences it, which would be undefined on
  // nullopt.
  CommandPermission default_urls{"allow-default-urls", {}, {}, std::vector<ScopeValue>{}, std::nullopt};
  for (const char* p : {"mailto:*", "tel:*", "http://*", "https://*"})
    default_urls.scope_allowed->push_back(ScopeValue{{"url", p}});
  opener.permissions.emplace(default_urls.identifier, std::move(default_urls));
  // Added after the members from the table, so the group reads "allow-open-url",
  // "allow-reveal-item-in-dir", "allow-default-urls". The identifier is spelled out because
  // default_urls has been moved from by now.
  opener.default_group.permissions.push_back("allow-default-urls");
  return manifests;
}

}  // namespace quillory
