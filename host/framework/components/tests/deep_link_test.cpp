/*
 * Checks how links with the app's own schemes are picked out of arguments and how the app
 * registers to receive them. Free functions normalise URLs and build the Exec line, while DeepLink
 * writes a handler entry and a default in mimeapps.list, keeps the links the app was started with,
 * and emits later ones as events. The fixture supplies private data and config directories and a
 * FakeApp that records events. Each DeepLink here goes through setup() before anything else, since
 * that is where it meets the app, its arguments and its open handlers.
 */
#include "framework/components/deep_link.h"

#include <gio/gdesktopappinfo.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "framework/testing/fake_app.h"
#include "framework/testing/support.h"

namespace fw {
namespace {

using testing::FakeApp;
using testing::TempDir;

// A file that is missing or cannot be opened reads as an empty text, so a write that never
// happened shows up as a failed search.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(DeepLinkUrls, NormalisesAndFiltersByScheme) {
  EXPECT_EQ(normalize_url("QUILLORY://auth/callback?code=x"), "quillory://auth/callback?code=x");
  // Escapes must come through as written: decoding %2B to a plus sign would change the value the
  // page receives.
  EXPECT_EQ(normalize_url("quillory://auth/callback?code=a%2Bb&x=1"), "quillory://auth/callback?code=a%2Bb&x=1");
  EXPECT_EQ(normalize_url("--hidden"), std::nullopt);
  EXPECT_EQ(normalize_url("not a url"), std::nullopt);
  // Parsed but not writable back by GLib; used to abort the process.
  EXPECT_EQ(normalize_url("quillory:/..//x"), std::nullopt);
  // A link that cannot be normalised is dropped from the list without costing the good one after
  // it.
  EXPECT_EQ(urls_with_scheme({"quillory:/..//x", "quillory://ok"}, {"quillory"}),
            std::vector<std::string>{"quillory://ok"});
  // An escape in the host is written back differently each time: a link the
  // page would compare by text must be one text.
  for (const char* text : {"quillory://%3auth/callback&code=1", "quillory://%3Aa/b"}) {
    // Both no result and a text are accepted here; what must hold is that normalising a result
    // again changes nothing.
    const auto once = normalize_url(text);
    if (once) EXPECT_EQ(normalize_url(*once), once) << text;
  }

  const std::vector<std::string> args = {"--hidden",        "https://example.com/", "Quillory://auth/otp",
                                         "/home/user/file", "quillory:plain",       "myapp://x"};
  EXPECT_EQ(urls_with_scheme(args, {"quillory"}), (std::vector<std::string>{"quillory://auth/otp", "quillory:plain"}));
  EXPECT_EQ(urls_with_scheme(args, {"QUILLORY", "myapp"}),
            (std::vector<std::string>{"quillory://auth/otp", "quillory:plain", "myapp://x"}));
  // With no schemes given nothing matches, rather than everything.
  EXPECT_TRUE(urls_with_scheme(args, {}).empty());
}

TEST(DeepLinkUrls, ExecLineIsQuotedOnlyWhereTheDesktopEntryRulesAskForIt) {
  // These texts carry the quoting rule's backslashes alone, before any key-file escaping, so a
  // quote becomes \" with one backslash. A "%" in the path is doubled, while the %u placeholder
  // stays single and outside the quotes.
  struct Case {
    const char* program;
    const char* exec;
  } cases[] = {
      {"/usr/bin/app", "/usr/bin/app %u"},
      {"/home/u/.local/bin/app-1.2_x+y", "/home/u/.local/bin/app-1.2_x+y %u"},
      {"/opt/My App/app", R"("/opt/My App/app" %u)"},
      {"/x/it's", R"("/x/it's" %u)"},
      {"/x/~app", R"("/x/~app" %u)"},
      {R"(/x/a"b`c$d\e)", R"("/x/a\"b\`c\$d\\e" %u)"},
      {"/x/100%", "/x/100%% %u"},
      {"/x/100% off", R"("/x/100%% off" %u)"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_line(c.program, "%u"), c.exec) << c.program;
}

class DeepLinkDesktop : public ::testing::Test {
 protected:
  // The scheme is capitalised while the tests look for it in lower case, and the default path has
  // a space, so a plain setup already covers folding and quoting. Both homes lie in the temporary
  // directory, which keeps the user's own files out of reach.
  DeepLinkOptions options(std::filesystem::path exe = "/opt/Quill App/bin/app") {
    DeepLinkOptions o;
    o.schemes = {"Quillory"};
    o.executable = std::move(exe);
    o.data_home = tmp.path() / "data";
    o.config_home = tmp.path() / "config";
    return o;
  }
  // Must match the file name DeepLink gives the entry; the same name is the value expected in
  // mimeapps.list.
  std::filesystem::path desktop() const {
    return tmp.path() / "data/applications/org.example.Fake.url-handler.desktop";
  }
  std::filesystem::path mimeapps() const { return tmp.path() / "config/mimeapps.list"; }

  TempDir tmp;
  FakeApp app;
};

TEST_F(DeepLinkDesktop, FirstStartWritesTheEntryAndDefaultOnce) {
  DeepLink link(options());
  link.setup(app);
  const std::string entry = slurp(desktop());
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/quillory;\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("Exec=\"/opt/Quill App/bin/app\" %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("NoDisplay=true"), std::string::npos);
  const std::string defaults = slurp(mimeapps());
  // Header and line are searched as one text, so the default has to stand directly under its
  // group.
  EXPECT_NE(defaults.find("[Default Applications]\nx-scheme-handler/quillory=org.example.Fake.url-handler.desktop"),
            std::string::npos)
      << defaults;
  EXPECT_TRUE(link.is_registered("quillory"));
  for (const auto& written : {desktop(), mimeapps()}) {
    struct stat st {};
    ASSERT_EQ(stat(written.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << written;
  }

  // A second start rewrites nothing.
  struct stat before {
  }, after{};
  ASSERT_EQ(stat(mimeapps().c_str(), &before), 0);
  chmod(desktop().c_str(), 0444);  // a rewrite by rename would replace the mode
  DeepLink again(options());
  again.setup(app);
  ASSERT_EQ(stat(mimeapps().c_str(), &after), 0);
  // A rewrite by rename would put a different inode here, so equal numbers show that the file was
  // left in place.
  EXPECT_EQ(before.st_ino, after.st_ino);
  struct stat entry_stat {};
  ASSERT_EQ(stat(desktop().c_str(), &entry_stat), 0);
  EXPECT_EQ(entry_stat.st_mode & 0777, 0444u);
}

TEST_F(DeepLinkDesktop, ExecSurvivesAwkwardPaths) {
  // Besides the space, the path holds the four characters that need a backslash inside quotes:
  // dollar, double quote, backtick and backslash.
  const auto exe = tmp.path() / "bin dir $HOME" / "app\"quoted`\\";
  DeepLink link(options(exe));
  link.setup(app);
  // Read back the way launchers do: key-file unescaping, then word splitting.
  GKeyFile* kf = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(kf, desktop().c_str(), G_KEY_FILE_NONE, nullptr));
  // This call undoes the key-file escapes, leaving the quoting for the parse below. That parse
  // does not expand variables, so $HOME must come back literally.
  gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
  gint argc = 0;
  gchar** argv = nullptr;
  ASSERT_TRUE(g_shell_parse_argv(exec, &argc, &argv, nullptr)) << exec;
  // Two words prove that the spaces in the path did not split it.
  ASSERT_EQ(argc, 2);
  EXPECT_EQ(std::string(argv[0]), exe.string());
  EXPECT_EQ(std::string(argv[1]), "%u");
  g_strfreev(argv);
  g_free(exec);
  g_key_file_unref(kf);
}

// A removed package leaves the user's handler entry behind: launchers skip it
// once the program it names is gone.
TEST_F(DeepLinkDesktop, TheHandlerIsSkippedOnceTheProgramIsGone) {
  const auto exe = tmp.path() / "bin" / "app";
  std::filesystem::create_directories(exe.parent_path());
  // The program has to exist and be executable first, because GLib loads the entry only while it
  // finds the program.
  std::ofstream(exe) << "#!/bin/sh\n";
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  DeepLink link(options(exe));
  link.setup(app);
  GKeyFile* kf = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(kf, desktop().c_str(), G_KEY_FILE_NONE, nullptr));
  gchar* try_exec = g_key_file_get_string(kf, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_TRY_EXEC, nullptr);
  EXPECT_EQ(std::string(try_exec ? try_exec : ""), exe.string()) << "desktops that read only TryExec skip it too";
  g_free(try_exec);
  g_key_file_unref(kf);
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(desktop().c_str());
  // Loading once before the removal shows that the null further down comes from the missing
  // program and not from a malformed entry.
  ASSERT_NE(info, nullptr) << slurp(desktop());
  g_object_unref(info);
  std::filesystem::remove(exe);
  EXPECT_EQ(g_desktop_app_info_new_from_filename(desktop().c_str()), nullptr) << slurp(desktop());
}

TEST_F(DeepLinkDesktop, AUserChosenHandlerStaysUntilRegisterIsAsked) {
  std::filesystem::create_directories(mimeapps().parent_path());
  std::ofstream(mimeapps())
      << "[Default Applications]\nx-scheme-handler/quillory=other.desktop\ntext/plain=ed.desktop\n";
  DeepLink link(options());
  link.setup(app);
  // Setup ran with registration on, yet it found a default already chosen for the scheme and kept
  // it.
  EXPECT_FALSE(link.is_registered("quillory"));
  EXPECT_NE(slurp(mimeapps()).find("x-scheme-handler/quillory=other.desktop"), std::string::npos);

  // The explicit call does replace the other handler, but the unrelated text/plain line must
  // survive the edit.
  EXPECT_TRUE(link.register_scheme("quillory"));
  EXPECT_TRUE(link.is_registered("quillory"));
  EXPECT_NE(slurp(mimeapps()).find("text/plain=ed.desktop"), std::string::npos);

  EXPECT_TRUE(link.unregister_scheme("quillory"));
  EXPECT_FALSE(link.is_registered("quillory"));
  EXPECT_FALSE(std::filesystem::exists(desktop()));
  EXPECT_EQ(slurp(mimeapps()).find("url-handler"), std::string::npos) << slurp(mimeapps());
}

TEST_F(DeepLinkDesktop, SchemeNamesAreCheckedBeforeTheyReachAnyFile) {
  DeepLinkOptions o = options();
  // With registration off, setup writes no files, so one found below could only come from a
  // refused name.
  o.register_at_setup = false;
  DeepLink link(std::move(o));
  link.setup(app);
  // Several of these would change the files' structure: ";" ends a list item, "=" splits key from
  // value, and a newline starts another key.
  for (const char* bad : {"", "x;y", "a=b", "1abc", "x\nExec=evil", "a/b"})
    EXPECT_EQ(link.register_scheme(bad), std::string("Invalid URL scheme \"") + bad + "\"") << bad;
  EXPECT_FALSE(std::filesystem::exists(desktop()));
  EXPECT_FALSE(std::filesystem::exists(mimeapps()));
}

TEST_F(DeepLinkDesktop, StartLinksAndLaterLinks) {
  app.argv = {"/usr/bin/app", "QUILLORY://auth/callback?code=x", "--hidden", "https://example.com/"};
  DeepLinkOptions o = options();
  o.register_at_setup = false;
  DeepLink link(std::move(o));
  link.setup(app);
  EXPECT_EQ(link.get_current(), std::vector<std::string>{"quillory://auth/callback?code=x"});

  // The program path and the foreign link are skipped, so the count is 1. That count is of links
  // sent, not of arguments.
  auto sent = link.open_urls({"/usr/bin/app", "quillory://auth/otp?token=t", "https://x/"});
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent.value(), 1u);
  ASSERT_EQ(app.emitted().size(), 1u);
  EXPECT_EQ(app.emitted()[0].event, "deep-link://new-url");
  EXPECT_EQ(app.emitted()[0].payload.dump(), R"(["quillory://auth/otp?token=t"])");

  // No matching link is a success with a count of 0, and no empty event is sent.
  EXPECT_EQ(link.open_urls({"--hidden"}).value(), 0u);
  EXPECT_EQ(app.emitted().size(), 1u);
  app.emit_failure = "no page";
  // A failure to emit comes back to the caller as the error, unchanged.
  EXPECT_EQ(link.open_urls({"quillory://x"}).error(), "no page");
  app.emit_failure.reset();

  // What the desktop asks the running app to open reaches the same event.
  ASSERT_EQ(app.open_handlers.size(), 1u);
  app.open_handlers[0]({"--hidden", "QUILLORY://auth/callback?code=y", "file:///tmp/a.txt"});
  ASSERT_EQ(app.emitted().size(), 2u);
  EXPECT_EQ(app.emitted()[1].event, "deep-link://new-url");
  EXPECT_EQ(app.emitted()[1].payload.dump(), R"(["quillory://auth/callback?code=y"])");
  app.open_handlers[0]({"file:///tmp/a.txt"});
  EXPECT_EQ(app.emitted().size(), 2u);

  // The callback fills this by reference, and it is read straight after dispatch, so the command
  // has to answer before dispatch returns.
  std::pair<bool, Json> out;
  auto inv =
      std::make_shared<Invocation>("plugin:deep-link|get_current", Json::object(), "main", "", [&](bool ok, Json v) {
        out = {ok, std::move(v)};
      });
  ASSERT_TRUE(link.commands().dispatch(app, "get_current", inv));
  // Links that arrived later do not replace the start link: the answer is still code=x, not the
  // token or code=y.
  EXPECT_EQ(out.second.dump(), R"(["quillory://auth/callback?code=x"])");
}

TEST_F(DeepLinkDesktop, NoStartLinkAnswersNull) {
  DeepLinkOptions o = options();
  o.register_at_setup = false;
  DeepLink link(std::move(o));
  link.setup(app);
  // Starts as a failure with 0, so a command that never answered could not pass for the expected
  // success with null.
  std::pair<bool, Json> out{false, 0};
  auto inv =
      std::make_shared<Invocation>("plugin:deep-link|get_current", Json::object(), "main", "", [&](bool ok, Json v) {
        out = {ok, std::move(v)};
      });
  ASSERT_TRUE(link.commands().dispatch(app, "get_current", inv));
  EXPECT_EQ(out, std::pair(true, Json(nullptr)));
}

}  // namespace
}  // namespace fw
