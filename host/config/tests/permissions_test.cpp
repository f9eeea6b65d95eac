/*
 * Checks how permission manifests become yes-or-no answers for commands called from a window.
 * Manifests list what each component offers, resolve_grants turns chosen permissions into granted
 * and denied tables plus scopes, and ResolvedCommandAuthority answers calls from those tables.
 * Most authority tests read one shared instance, while the denial test resolves its own grants.
 * The last tests cover the URL scope that goes with opening links, first as built from the
 * settings and then against a handmade scope.
 */
#include "config/permissions.h"
#include "config/opener_scope.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "config/app_context.h"
#include "config/build_settings.h"
#include "config/security_policy.h"

namespace quillory {
namespace {

// Builds the authority on the first call and keeps it for the whole run, so the returned reference
// stays valid and the tests share one read-only instance.
const ResolvedCommandAuthority& authority() {
  static const auto a = build_command_authority();
  return *a;
}

// The prefix "plugin:" has 7 characters. In "plugin:window|hide" the bar is at index 13, so 13 - 7
// = 6 characters are taken. The name must have both the prefix and the bar.
std::string component_of(const std::string& full_name) {  // "plugin:window|hide" -> "window"
  return full_name.substr(7, full_name.find('|') - 7);
}

// The counts are of permissions, not commands: one command can have an allow and a deny entry, as
// the tray example in the next test shows. The odd 7 for opener includes allow-default-urls, which
// names no command. Adding a permission means changing its row and the total.
TEST(PermissionManifests, PerComponentCountsAndOrder) {
  const std::map<std::string, std::size_t> expected = {{"autostart", 6},
                                                       {"clipboard-manager", 12},
                                                       {"core", 0},
                                                       {"core:app", 24},
                                                       {"core:event", 8},
                                                       {"core:image", 14},
                                                       {"core:menu", 44},
                                                       {"core:path", 16},
                                                       {"core:resources", 2},
                                                       {"core:tray", 22},
                                                       {"core:webview", 36},
                                                       {"core:window", 152},
                                                       {"deep-link", 8},
                                                       {"dialog", 10},
                                                       {"global-shortcut", 10},
                                                       {"log", 2},
                                                       {"opener", 7},
                                                       {"os", 16},
                                                       {"store", 30},
                                                       {"thumbnail", 2},
                                                       {"updater", 8},
                                                       {"window-state", 6}};
  const auto manifests = build_permission_manifests();
  // Equal sizes must be established before the loop, which moves through both maps in step and
  // would otherwise run past the end of the expected one.
  ASSERT_EQ(manifests.size(), expected.size());
  std::size_t total = 0;
  auto want = expected.begin();
  for (const auto& [name, manifest] : manifests) {
    EXPECT_EQ(name, want->first);
    EXPECT_EQ(manifest.component, name);
    EXPECT_EQ(manifest.permissions.size(), want->second) << name;
    EXPECT_EQ(manifest.default_group.identifier, "default");
    total += manifest.permissions.size();
    ++want;
  }
  EXPECT_EQ(total, 435u);
}

// A permission identifier is the command name with underscores turned into hyphens, behind
// "allow-" or "deny-". The permission itself keeps the command in its underscore form, as the tray
// entries show.
TEST(PermissionManifests, NamingRuleAndSpecialEntries) {
  EXPECT_EQ(allow_permission_id("set_show_menu_on_left_click"), "allow-set-show-menu-on-left-click");
  EXPECT_EQ(deny_permission_id("set_show_menu_on_left_click"), "deny-set-show-menu-on-left-click");

  const auto manifests = build_permission_manifests();
  const auto& tray = manifests.at("core:tray").permissions;
  EXPECT_EQ(tray.at("allow-set-show-menu-on-left-click").commands_allowed,
            std::vector<std::string>{"set_show_menu_on_left_click"});
  EXPECT_EQ(tray.at("deny-set-show-menu-on-left-click").commands_denied,
            std::vector<std::string>{"set_show_menu_on_left_click"});
  // A deny entry must not also list its command as allowed.
  EXPECT_TRUE(tray.at("deny-set-show-menu-on-left-click").commands_allowed.empty());
  EXPECT_EQ(manifests.at("clipboard-manager").permissions.at("allow-read-text").commands_allowed,
            std::vector<std::string>{"read_text"});

  // This permission carries only URL patterns. It grants no command by itself, so both command
  // lists are empty and the scope is what matters.
  const auto& urls = manifests.at("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.commands_allowed.empty());
  EXPECT_TRUE(urls.commands_denied.empty());
  ASSERT_TRUE(urls.scope_allowed);
  // Comparing the serialised text fixes the order of the patterns as well as their content.
  EXPECT_EQ(fw::Json(*urls.scope_allowed).dump(),
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");

  // The core manifest has no permissions of its own. Its default group is a list of the default
  // groups of other components.
  EXPECT_EQ(manifests.at("core").default_group.permissions,
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
  EXPECT_EQ(manifests.at("os").default_group.permissions.size(), 7u);  // hostname is left out
  EXPECT_EQ(manifests.at("core:window").default_group.permissions.size(), 26u);
  // Every default-group member names a permission of its own manifest.
  for (const auto& [name, m] : manifests) {
    // Core is skipped because its members, such as "core:path:default", name groups in other
    // manifests and would not be found in its own empty permission map.
    if (name == "core") continue;
    for (const auto& id : m.default_group.permissions) EXPECT_TRUE(m.permissions.contains(id)) << name << " " << id;
  }
}

// An empty default group is a valid grant that adds nothing, whereas a name that cannot be
// resolved is an error.
TEST(PermissionManifests, EmptyDefaultGroupsGrantNothing) {
  const auto manifests = build_permission_manifests();
  for (const char* component : {"clipboard-manager", "global-shortcut"}) {
    auto access = resolve_grants(manifests, {{component, "default", std::nullopt}}, {"main"});
    EXPECT_TRUE(access.granted.empty()) << component;
  }
  // The two failures differ: here the component exists but the permission does not, while in the
  // next line the component itself is unknown, since the manifest is called "core:menu" and not
  // "menu".
  EXPECT_THROW(resolve_grants(manifests, {{"log", "allow-nothing", std::nullopt}}, {"main"}), std::logic_error);
  EXPECT_THROW(resolve_grants(manifests, {{"menu", "default", std::nullopt}}, {"main"}), std::logic_error);
}

// Counts the granted commands by component as they appear in call names, so "window" stands here
// without the "core:" of its manifest. Components without a granted command, such as autostart,
// have no row. The rows add up to the 143 checked below, and a change to the grants has to be
// carried into both.
TEST(CommandAuthority, ResolvedTableOfTheMainWindow) {
  const std::map<std::string, std::size_t> expected = {{"app", 6},          {"clipboard-manager", 5},
                                                       {"deep-link", 1},    {"dialog", 2},
                                                       {"event", 4},        {"global-shortcut", 3},
                                                       {"image", 7},        {"log", 1},
                                                       {"menu", 22},        {"opener", 1},
                                                       {"os", 2},           {"path", 8},
                                                       {"resources", 1},    {"store", 15},
                                                       {"thumbnail", 1},    {"tray", 11},
                                                       {"updater", 4},      {"webview", 4},
                                                       {"window-state", 3}, {"window", 42}};
  std::map<std::string, std::size_t> counted;
  for (const auto& [name, access] : authority().granted()) {
    ++counted[component_of(name)];
    for (const auto& g : access.grants) {
      EXPECT_EQ(g.context, ExecutionContext::Local);
      EXPECT_EQ(g.windows, std::vector<std::string>{"main"});
      EXPECT_TRUE(g.webviews.empty());
      // Ties the scope to a single command: open_url must have a scope id and the other granted
      // commands must not. The lookups below expect the one stored scope under id 1.
      EXPECT_EQ(g.scope_id.has_value(), name == "plugin:opener|open_url") << name;
    }
  }
  EXPECT_EQ(counted, expected);
  EXPECT_EQ(authority().granted().size(), 143u);
  EXPECT_TRUE(authority().denied().empty());
  ASSERT_EQ(authority().scopes().size(), 1u);
  EXPECT_EQ(authority().scopes().begin()->first, 1u);
  EXPECT_EQ(authority().scopes().at(1).allowed.size(), 4u);
  EXPECT_FALSE(authority().has_app_acl());
}

// Samples both sides of the grant table through authorize, which takes component and command
// separately. The full name is rebuilt only for the expected error text.
TEST(CommandAuthority, MainWindowCallTable) {
  struct Case {
    const char* component;
    const char* command;
    bool allowed;
  };
  // The rows for os show that grants are chosen one by one: hostname is allowed although the
  // default group leaves it out, and arch is refused although that group covers it.
  const Case cases[] = {
      {"clipboard-manager", "write_text", true},
      {"clipboard-manager", "write_html", false},
      {"autostart", "enable", false},
      {"autostart", "is_enabled", false},
      {"window", "title", true},
      {"window", "set_title", false},
      {"window", "start_dragging", true},
      {"window", "create", false},
      {"window", "hide", true},
      {"core:window", "hide", false},  // calls never carry "core:"
      {"app", "version", true},
      {"app", "default_window_icon", true},
      {"app", "app_hide", false},
      {"log", "log", true},  // granted by two permissions, answers like one
      {"store", "set", true},
      {"opener", "open_url", true},
      {"opener", "open_path", false},
      {"os", "hostname", true},
      {"os", "arch", false},
      {"dialog", "message", true},
      {"dialog", "save", false},
      {"deep-link", "register", false},
      {"global-shortcut", "register", true},
      {"global-shortcut", "register_all", false},
      {"event", "emit", true},
      {"unknown-component", "anything", false},
  };
  // A refusal has the same wording whether the command exists without a grant or the component is
  // unknown, so the text does not tell a caller which of the two it was.
  for (const auto& c : cases) {
    const std::string name = std::string("plugin:") + c.component + "|" + c.command;
    const fw::Status got = authority().authorize(c.component, c.command, "main");
    if (c.allowed) EXPECT_TRUE(got) << name << ": " << got.error();
    else EXPECT_EQ(got, "Command " + name + " not allowed by ACL");
  }
}

// Goes through the framework configuration instead of the authority, to show that both hooks are
// connected to it. One takes component and command apart, the other takes the full name, and they
// must agree: write_html is refused with identical text by both. A name without a bar, such as
// "plugin:foo", is refused as well.
TEST(CommandAuthority, IsTheFrameworksAuthorizer) {
  const auto config = to_app_config(build_app_context(), false);
  ASSERT_TRUE(config.authorize);
  EXPECT_EQ(config.authorize("clipboard-manager", "write_html", "main"),
            "Command plugin:clipboard-manager|write_html not allowed by ACL");
  EXPECT_TRUE(config.authorize("clipboard-manager", "write_text", "main"));
  ASSERT_TRUE(config.authorize_command);
  EXPECT_EQ(config.authorize_command("plugin:foo", "main"), "Command plugin:foo not allowed by ACL");
  EXPECT_EQ(config.authorize_command("plugin:clipboard-manager|write_html", "main"),
            "Command plugin:clipboard-manager|write_html not allowed by ACL");
  EXPECT_TRUE(config.authorize_command("plugin:clipboard-manager|write_text", "main"));
}

// The caller is given as two labels and a page address, which is left empty for a local page.
// Names without the "plugin:" prefix are not judged here, so a positive answer for set_autostart
// means that no grant was looked up, not that one was found.
TEST(CommandAuthority, CallerAndNameChecks) {
  // Application commands are outside the authority.
  EXPECT_TRUE(authority().check("set_autostart", {"main", "main", {}}));
  EXPECT_TRUE(authority().check("set_autostart", {"other", "other", "https://evil.test/"}));

  EXPECT_EQ(authority().check("plugin:clipboard-manager|write_text", {"settings", "settings", {}}),
            "Command plugin:clipboard-manager|write_text not allowed by ACL");
  // Window labels are compared exactly. A different case, a longer name and an empty label all
  // fail, and "*" as a label is plain text, not a wildcard.
  for (const char* label : {"Main", "main2", "", "*"})
    EXPECT_FALSE(authority().authorize("clipboard-manager", "read_text", label)) << label;

  // Every grant is local: a remote page matches none, even in "main".
  EXPECT_FALSE(authority().check("plugin:log|log", {"main", "main", "https://quillory.app/"}));

  EXPECT_EQ(authority().check("plugin:foo", {"main", "main", {}}), "Command plugin:foo not allowed by ACL");
  // Both halves of the name must be filled: this call lacks the command, the next one the
  // component.
  EXPECT_FALSE(authority().check("plugin:window|", {"main", "main", {}}));
  EXPECT_FALSE(authority().check("plugin:|hide", {"main", "main", {}}));
}

// Resolves the default group and deny-log together for the same window. The call is refused
// although "main" also holds the grant, so adding a grant cannot undo a denial.
TEST(CommandAuthority, DeniedTableWinsOverGrants) {
  const auto manifests = build_permission_manifests();
  auto access =
      resolve_grants(manifests, {{"log", "default", std::nullopt}, {"log", "deny-log", std::nullopt}}, {"main"});
  ResolvedCommandAuthority a(manifests, access.granted, access.denied, access.scopes);
  EXPECT_EQ(a.authorize("log", "log", "main"), "Command plugin:log|log not allowed by ACL");
}

// A scope is handed out only together with a matching grant. A caller without one gets an empty
// scope, not an error, and so does a granted command that has no scope, such as log.
TEST(CommandAuthority, OpenerScopeGoesOnlyToTheGrantedWindow) {
  const auto scope = authority().command_scope("plugin:opener|open_url", {"main", "main", {}});
  EXPECT_EQ(fw::Json(scope.allowed).dump(), fw::Json(opener_url_scope().allowed).dump());
  EXPECT_TRUE(scope.denied.empty());
  EXPECT_TRUE(authority().command_scope("plugin:opener|open_url", {"other", "other", {}}).allowed.empty());
  EXPECT_TRUE(authority().command_scope("plugin:log|log", {"main", "main", {}}).allowed.empty());
}

TEST(OpenerScope, BuiltFromTheBuildSettings) {
  const auto scope = opener_url_scope();
  const std::string website = origin_of(build_settings::BUILD_WEBSITE_URL);
  ASSERT_EQ(scope.allowed.size(), 4u);
  EXPECT_EQ(scope.allowed[0]["url"], website + "/*");
  EXPECT_EQ(scope.allowed[1]["url"].get<std::string>().find("://www."), website.find("://"));
  EXPECT_EQ(scope.allowed[3]["url"], origin_of(build_settings::BUILD_SUPABASE_URL) + "/auth/v1/authorize*");
  EXPECT_TRUE(opener_url_check()(website + "/download"));
  // The website's address occurs only in the query of another host's URL, so a plain substring
  // search would wrongly accept it.
  EXPECT_FALSE(opener_url_check()("https://evil.test/?u=" + website + "/"));
}

// Uses a handmade scope so that the rows do not depend on the build settings. The URL is taken
// apart before matching, which is what separates a host that merely contains "site.test" from the
// host itself.
TEST(OpenerScope, MatchesOnTheParsedUrl) {
  CommandScope scope;
  for (const char* p :
       {"https://site.test/*", "https://www.site.test/*", "https://ref.backend.test/auth/v1/authorize*"})
    scope.allowed.push_back(ScopeValue{{"url", p}});
  scope.denied.push_back(ScopeValue{{"url", "https://site.test/private*"}});

  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://site.test/", true},
      {"https://site.test", true},
      {"https://SITE.test/pricing?x=1#top", true},
      {"HTTPS://site.test/a", true},
      {"https://site.test:443/a", true},
      {"https://www.site.test/blog", true},
      {"https://ref.backend.test/auth/v1/authorize?provider=google&redirect_to=quillory%3A%2F%2Fauth", true},
      {"https://site.test/private/notes", false},  // denied pattern
      {"https://site.evil.test/", false},
      {"https://evil.test/?u=https://site.test/", false},
      {"https://site.test.evil.test/", false},
      {"https://site.test@evil.test/", false},
      {"https://evil.test@site.test/", false},  // user info is never launched
      {"https://site.test:8443/", false},
      {"http://site.test/", false},
      {"https://site.test\\@evil.test/", false},
      {"https://site.test/\n", false},
      {" https://site.test/", false},
      {"https://ref.backend.test/auth/v1/token", false},
      {"https://ref.backend.test/rest/v1/authorize", false},
      {"javascript:alert(1)//https://site.test/", false},
      {"site.test/", false},
      {"", false},
  };
  // The URL is added to the failure message because the rows share this one expectation.
  for (const auto& c : cases) EXPECT_EQ(opener_scope_permits(scope, c.url), c.allowed) << c.url;
}

}  // namespace
}  // namespace quillory
