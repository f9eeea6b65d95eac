/*
 * Expands the main window's grants into tables keyed by full command name and answers from them
 * whether a call may proceed. build_command_authority takes the manifests and main_window_grants
 * through resolve_grants and hands the result to ResolvedCommandAuthority. authorize and
 * authorize_name then describe the caller as a local page and go through check to resolve_locked,
 * where a matching deny beats every grant. command_scope uses the same lookup to collect the scope
 * values attached to the matching grants.
 */
#include "config/permissions.h"

#include <fnmatch.h>

#include <algorithm>
#include <stdexcept>

#include "config/opener_scope.h"

namespace quillory {
namespace {

// "core:window" -> "window": the name calls use.
std::string call_component(const std::string& manifest) {
  // "core" itself has no colon and stays as it is.
  if (manifest.compare(0, kCorePrefix.size(), kCorePrefix) == 0) return manifest.substr(kCorePrefix.size());
  return manifest;
}

bool glob_matches(const std::string& pattern, const std::string& text) {
  return fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

// Context is settled first: a Local grant fits only a caller without a remote URL, a Remote one
// only a caller whose URL matches its pattern. After that one matching web view or window label is
// enough, and a grant with both lists empty matches nobody.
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

}  // namespace

std::vector<GrantEntry> main_window_grants() {
  std::vector<GrantEntry> grants;
  auto add = [&](const char* component, std::initializer_list<const char*> commands) {
    for (const char* c : commands) grants.push_back({component, allow_permission_id(c), std::nullopt});
  };
  // Expands through the "core" group to the default groups of the "core:" manifests; the two add
  // calls below name commands which those groups leave out.
  grants.push_back({"core", "default", std::nullopt});
  add("core:app", {"default_window_icon"});
  add("core:window", {"center", "close", "destroy", "hide", "minimize", "request_user_attention", "set_always_on_top",
                      "set_badge_count", "set_badge_label", "set_focus", "set_position", "set_size", "show",
                      "start_dragging", "toggle_maximize", "unminimize"});
  add("clipboard-manager", {"clear", "read_image", "read_text", "write_image", "write_text"});
  for (const char* c : {"deep-link", "log", "store", "updater", "window-state"})
    grants.push_back({c, "default", std::nullopt});
  add("dialog", {"ask", "message"});
  add("global-shortcut", {"is_registered", "register", "unregister_all"});
  // The only entry with a scope. It grants open_url alone instead of the "opener" default, so
  // reveal_item_in_dir stays refused.
  grants.push_back({"opener", allow_permission_id("open_url"), opener_url_scope()});
  add("os", {"hostname", "platform"});
  add("thumbnail", {"data_url"});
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
    // For "core:window" and "set_focus" the key becomes "plugin:window|set_focus", the form that
    // authorize builds.
    const std::string prefix = std::string(kPluginPrefix) + call_component(m.component) + "|";
    CommandGrant grant;
    grant.windows = window_patterns;
    grant.scope_id = scope_id;
    // Appends, so a command granted twice keeps both grants, each with its own scope id.
    for (const auto& cmd : p.commands_allowed) out.granted[prefix + cmd].grants.push_back(grant);
    for (const auto& cmd : p.commands_denied) out.denied[prefix + cmd].grants.push_back(grant);
  };

  // A group names permissions of its own manifest or other manifests' groups.
  std::function<void(const PermissionManifest&, const std::string&, std::optional<std::uint64_t>)> expand =
      [&](const PermissionManifest& m, const std::string& id, std::optional<std::uint64_t> scope_id) {
        // Members inherit scope_id, so everything a group expands to shares one scope. Nothing
        // stops a group that leads back to itself; the recursion ends because "core" refers only
        // to groups that list plain permissions.
        if (id == "default") {
          for (const auto& member : m.default_group.permissions) expand(m, member, scope_id);
          return;
        }
        // "core:app:default" loses its 8-character suffix and leaves the manifest key "core:app".
        // The size test demands a non-empty key.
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
    // Ids count from 1 and go only to entries with a scope; the others keep nullopt and add
    // nothing in command_scope.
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

// The caller must hold mutex_. Denials are checked first, and a result that has a value is never
// an empty list.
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
  // Only names starting with "plugin:" are looked up; one that is missing from the granted table
  // is refused.
  if (command.compare(0, kPluginPrefix.size(), kPluginPrefix) != 0) return fw::ok_status();
  if (!resolve_access(command, caller)) return acl_refusal_text(command);
  return fw::ok_status();
}

CommandScope ResolvedCommandAuthority::command_scope(const std::string& command, const CommandCaller& caller) const {
  std::lock_guard lock(mutex_);
  CommandScope out;
  // Calls resolve_locked because mutex_ is already held and is not recursive; resolve_access would
  // lock it again. A refused command yields an empty scope.
  auto kept = resolve_locked(command, caller);
  if (!kept) return out;
  std::vector<std::uint64_t> seen;
  for (const auto& g : *kept) {
    // Several matching grants can carry the same scope id, and its values are to be added once.
    if (!g.scope_id || std::find(seen.begin(), seen.end(), *g.scope_id) != seen.end()) continue;
    seen.push_back(*g.scope_id);
    auto it = scopes_.find(*g.scope_id);
    if (it == scopes_.end()) continue;
    out.allowed.insert(out.allowed.end(), it->second.allowed.begin(), it->second.allowed.end());
    out.denied.insert(out.denied.end(), it->second.denied.begin(), it->second.denied.end());
  }
  return out;
}

// Expects the component as calls name it, "window" and not "core:window". The empty remote URL
// makes the caller local.
fw::Status ResolvedCommandAuthority::authorize(const std::string& component, const std::string& command,
                                               const std::string& window_label) const {
  // One web view per window, labelled like it; the framework only routes
  // calls from the app's own page.
  return check(std::string(kPluginPrefix) + component + "|" + command, CommandCaller{window_label, window_label, {}});
}

std::shared_ptr<const ResolvedCommandAuthority> build_command_authority() {
  auto manifests = build_permission_manifests();
  // Must run before manifests is moved into the authority. The pattern "main" has no wildcard, so
  // other window labels match no grant.
  auto access = resolve_grants(manifests, main_window_grants(), {"main"});
  return std::make_shared<const ResolvedCommandAuthority>(std::move(manifests), std::move(access.granted),
                                                          std::move(access.denied), std::move(access.scopes));
}

fw::Status ResolvedCommandAuthority::authorize_name(const std::string& name, const std::string& window_label) const {
  return check(name, CommandCaller{window_label, window_label, {}});
}

}  // namespace quillory
