/*
 * Pins the values that the application context is built with, the form in which they reach the
 * framework, and the strictness of the version parser. The context tests each build their own
 * context, so they share no state and can run in any order. Product facts are written out as
 * literals, while the identifier, authors, update endpoint and update key are compared with the
 * build settings, so changing those constants needs no edit here unless the key's length changes.
 */
#include <gtest/gtest.h>

#include "config/app_context.h"
#include "config/build_settings.h"
#include "config/semver.h"

namespace {

namespace bs = quillory::build_settings;

// The version appears twice, as plain text in the configuration and as a parsed SemVer in the
// package information. A version bump has to change both expectations, and also the one in
// FrameworkConfiguration.
TEST(AppContext, PackageInformation) {
  const auto c = quillory::build_app_context();
  EXPECT_EQ(c.config.product_name, "Quillory");
  EXPECT_EQ(c.config.version, "0.4.2");
  EXPECT_EQ(c.config.identifier, bs::HOST_APP_IDENTIFIER);
  EXPECT_EQ(c.package_info.name, "Quillory");
  // The outer parentheses are needed: the preprocessor would otherwise take the commas inside the
  // braces as separators between macro arguments.
  EXPECT_EQ(c.package_info.version, (quillory::SemVer{0, 4, 2, {}, {}}));
  EXPECT_EQ(c.package_info.authors, bs::HOST_AUTHORS);
  EXPECT_EQ(c.package_info.description, "A secure and cross-platform Smart Paste/Notes app");
  EXPECT_EQ(c.package_info.package_name, "quillory");
  EXPECT_EQ(c.config.build.frontend_dist, "../dist");
  EXPECT_EQ(c.config.build.dev_url.scheme, "http");
  EXPECT_EQ(c.config.build.dev_url.host, "localhost");
  EXPECT_EQ(c.config.build.dev_url.port, 1420);
  EXPECT_EQ(c.config.bundle_icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                                      "icons/icon.ico"}));
  EXPECT_EQ(c.config.security.asset_protocol_scope, "**/assets/**");
  EXPECT_FALSE(c.config.security.inline_capabilities);
}

TEST(AppContext, MainWindowDefinition) {
  const auto c = quillory::build_app_context();
  // An assertion rather than an expectation, so the test stops before windows[0] is read from an
  // empty list.
  ASSERT_EQ(c.config.windows.size(), 1u);
  const auto& w = c.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Quillory");
  EXPECT_EQ(w.width, 640);
  EXPECT_EQ(w.height, 480);
  EXPECT_EQ(w.min_width, 640);
  EXPECT_EQ(w.min_height, 480);
  // These fields share one expectation, so a failure shows the whole expression and not which
  // field was set.
  EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y || w.user_agent || w.devtools);
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.transparent);
  EXPECT_TRUE(w.shadow);
  EXPECT_FALSE(w.focus);
  EXPECT_TRUE(w.focusable);
  EXPECT_FALSE(w.center);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.always_on_top || w.always_on_bottom || w.skip_taskbar);
  EXPECT_TRUE(w.drag_drop_enabled);
  EXPECT_FALSE(w.incognito);
  EXPECT_FALSE(w.zoom_hotkeys_enabled);
  EXPECT_FALSE(w.javascript_disabled);
  EXPECT_TRUE(w.allow_link_preview);
}

// Follows the same context through to_app_config. The second argument alone decides the automation
// flag, which is why the conversion is run once with false and once with true.
TEST(AppContext, FrameworkConfiguration) {
  const auto c = quillory::build_app_context();
  const fw::AppConfig fc = quillory::to_app_config(c, false);
  EXPECT_EQ(fc.identifier, bs::HOST_APP_IDENTIFIER);
  EXPECT_EQ(fc.product_name, "Quillory");
  EXPECT_EQ(fc.version, "0.4.2");
  EXPECT_EQ(fc.scheme, "app");
  EXPECT_NE(fc.scheme, "quillory");  // the deep-link scheme
  EXPECT_FALSE(fc.automation);
  EXPECT_TRUE(quillory::to_app_config(c, true).automation);
  ASSERT_EQ(fc.windows.size(), 1u);
  const fw::WindowDefinition& w = fc.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Quillory");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(640, 480));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(640, 480));
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.transparent);
  EXPECT_FALSE(w.focus);
  EXPECT_TRUE(w.resizable);
  EXPECT_FALSE(w.devtools);
  // A 32 by 32 icon at four bytes per pixel gives 32 * 32 * 4 = 4096 bytes.
  EXPECT_EQ(w.icon_rgba.size(), 4096u);
  EXPECT_EQ(std::make_pair(w.icon_width, w.icon_height), std::make_pair(32, 32));

  // The test has to stop here if the hook is unset, because the next statement calls it. The same
  // holds for authorize below.
  ASSERT_TRUE(fc.assets);
  auto doc = fc.assets("/");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->mime, "text/html");

  ASSERT_TRUE(fc.authorize);
  // Only the window label differs between these two calls, so the second result shows that the
  // grant is tied to "main" and not to the command.
  EXPECT_EQ(fc.authorize("clipboard-manager", "read_text", "main"), fw::ok_status());
  EXPECT_EQ(fc.authorize("clipboard-manager", "read_text", "other"),
            fw::Status("Command plugin:clipboard-manager|read_text not allowed by ACL"));
}

TEST(AppContext, ComponentSettings) {
  const auto c = quillory::build_app_context();
  // ENDPOINT and KEY are placeholders that are overwritten from the build settings below. The
  // comparison is on the serialised text, so an extra or missing setting at any depth fails the
  // test.
  const fw::Json expected = fw::Json::parse(R"({
    "updater": {"endpoints": ["ENDPOINT"], "pubkey": "KEY", "windows": {"installMode": "passive"}},
    "deep-link": {"desktop": {"schemes": ["quillory"]}}
  })");
  fw::Json want = expected;
  want["updater"]["endpoints"][0] = std::string(bs::HOST_UPDATE_ENDPOINT);
  want["updater"]["pubkey"] = std::string(bs::HOST_UPDATE_PUBKEY);
  EXPECT_EQ(c.config.plugins.dump(), want.dump());
  EXPECT_EQ(bs::HOST_UPDATE_PUBKEY.size(), 152u);
}

TEST(AppContext, DefaultWindowIcon) {
  const auto c = quillory::build_app_context();
  EXPECT_EQ(c.default_window_icon.width, 32u);
  EXPECT_EQ(c.default_window_icon.height, 32u);
  ASSERT_EQ(c.default_window_icon.rgba.size(), 4096u);
  std::size_t opaque = 0;
  // Alpha is the fourth byte of a pixel, so the loop reads offsets 3, 7, 11 and so on up to 4095,
  // which is 1024 pixels. The upper bound below therefore demands at least one pixel that is not
  // fully opaque.
  for (std::size_t i = 3; i < 4096; i += 4) opaque += c.default_window_icon.rgba[i] == 255;
  EXPECT_GT(opaque, 500u);  // a drawn shape, not an empty square
  EXPECT_LT(opaque, 1024u);
}

TEST(SemVer, ParsesStrictSyntax) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Accepted rows are also written back and compared with their input. The last row has twenty
  // digits, which is more than 64 bits can hold, so it tests the overflow path and not the syntax.
  for (const Case& c : std::initializer_list<Case>{{"0.4.2", true},
                                                   {"1.0.0-alpha.1", true},
                                                   {"1.0.0+build.5", true},
                                                   {"1.0.0-rc.1+sha.abc", true},
                                                   {"10.20.30", true},
                                                   {"1.0.0-0A.is.legal", true},
                                                   {"0.4", false},
                                                   {"0.4.2.1", false},
                                                   {"v0.4.2", false},
                                                   {"01.4.2", false},
                                                   {"0.4.2-", false},
                                                   {"0.4.2-01", false},
                                                   {"0.4.2+", false},
                                                   {"0.4.2-a..b", false},
                                                   {"0.4.x", false},
                                                   {"", false},
                                                   {"0.4.2 ", false},
                                                   {"99999999999999999999.0.0", false}}) {
    const auto v = quillory::parse_semver(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (v) {
      EXPECT_EQ(v->text(), c.text);
    }
  }
  // The round trip above cannot tell whether identifiers were split, since a single "beta.2" would
  // print the same. The lists are therefore checked directly.
  const auto v = quillory::parse_semver("1.2.3-beta.2+exp.sha");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->pre_release, (std::vector<std::string>{"beta", "2"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"exp", "sha"}));
}

}  // namespace
