#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/command_authority.h"
#include "framework/json.h"
#include "framework/result.h"

namespace quillory {

// Parts of permission identifiers and command names.
inline constexpr std::string_view kCorePrefix = "core:";
inline constexpr std::string_view kPluginPrefix = "plugin:";
inline constexpr std::string_view kDefaultGroupSuffix = ":default";

// A scope value: boolean, number, text, list or map (here only {"url": pattern}).
using ScopeValue = fw::Json;

struct CommandPermission {
  std::string identifier;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  std::optional<std::vector<ScopeValue>> scope_allowed;
  std::optional<std::vector<ScopeValue>> scope_denied;
};

struct PermissionGroup {
  std::string identifier = "default";
  std::string description;
  // Short identifiers of this manifest ("allow-log"), or, for "core", full
  // group names of other manifests ("core:app:default").
  std::vector<std::string> permissions;
};

struct PermissionManifest {
  std::string component;  // "core:window", "store", ...
  PermissionGroup default_group;
  std::map<std::string, CommandPermission> permissions;
};

// Keyed by component name in byte order.
using PermissionManifests = std::map<std::string, PermissionManifest>;

// "read_text" -> "allow-read-text" / "deny-read-text".
std::string allow_permission_id(std::string_view command);
std::string deny_permission_id(std::string_view command);

PermissionManifests build_permission_manifests();

enum class ExecutionContext { Local, Remote };

struct CommandGrant {
  ExecutionContext context = ExecutionContext::Local;
  std::string remote_url_pattern;     // Remote only
  std::vector<std::string> windows;   // label globs
  std::vector<std::string> webviews;  // label globs
  std::optional<std::uint64_t> scope_id;
};

struct ResolvedCommandAccess {
  std::vector<CommandGrant> grants;
};

// Keyed by "plugin:<component>|<command>", "core:" dropped from the component.
using ResolvedCommandTable = std::map<std::string, ResolvedCommandAccess>;

struct CommandScope {
  std::vector<ScopeValue> allowed;
  std::vector<ScopeValue> denied;
};
using ScopeTable = std::map<std::uint64_t, CommandScope>;

// A permission (or "<component>:default" group) the main window is granted.
struct GrantEntry {
  std::string component;   // manifest key
  std::string permission;  // "allow-read-text" or "default"
  std::optional<CommandScope> scope;
};

// The main window's grant list.
std::vector<GrantEntry> main_window_grants();

struct ResolvedAccess {
  ResolvedCommandTable granted;
  ResolvedCommandTable denied;
  ScopeTable scopes;
};

// Expands grants against the manifests; throws std::logic_error on a grant
// that names no manifest or permission (a defect of the build).
ResolvedAccess resolve_grants(const PermissionManifests& manifests, const std::vector<GrantEntry>& grants,
                              const std::vector<std::string>& window_patterns);

// Who is calling: the window and web view labels, and the page's URL when it
// is not the application's own page.
struct CommandCaller {
  std::string window_label;
  std::string webview_label;
  std::optional<std::string> remote_url;
};

std::string acl_refusal_text(const std::string& command_name);  // "Command <N> not allowed by ACL"

class ResolvedCommandAuthority final : public CommandAuthority {
 public:
  ResolvedCommandAuthority(PermissionManifests manifests, ResolvedCommandTable granted, ResolvedCommandTable denied,
                           ScopeTable scopes);

  // The grants of `command` (full name) that match the caller, or nullopt
  // when it is denied or nothing matches.
  std::optional<std::vector<CommandGrant>> resolve_access(const std::string& command,
                                                          const CommandCaller& caller) const;
  // nullopt: the call may proceed; otherwise the refusal text. Names without
  // "plugin:" are the application's own commands and pass without a lookup.
  fw::Status check(const std::string& command, const CommandCaller& caller) const;
  // The allowed and denied values of every matching grant's scope.
  CommandScope command_scope(const std::string& command, const CommandCaller& caller) const;

  // The framework's hook: the app's own page in window `window_label`.
  fw::Status authorize(const std::string& component, const std::string& command,
                       const std::string& window_label) const override;
  fw::Status authorize_name(const std::string& name, const std::string& window_label) const override;

  const PermissionManifests& manifests() const { return manifests_; }
  const ResolvedCommandTable& granted() const { return granted_; }
  const ResolvedCommandTable& denied() const { return denied_; }
  const ScopeTable& scopes() const { return scopes_; }
  bool has_app_acl() const { return false; }

 private:
  std::optional<std::vector<CommandGrant>> resolve_locked(const std::string& command,
                                                          const CommandCaller& caller) const;

  PermissionManifests manifests_;
  ResolvedCommandTable granted_;
  ResolvedCommandTable denied_;
  ScopeTable scopes_;
  mutable std::mutex mutex_;
};

// Manifests, the main window's grants and their scopes, resolved.
std::shared_ptr<const ResolvedCommandAuthority> build_command_authority();

}  // namespace quillory
