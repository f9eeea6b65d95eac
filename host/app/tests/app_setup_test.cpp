/*
 * Checks how the host starts: which preferences it restores from the store file, how it brings up
 * or hides the window, and what it does with deep links and unsaved changes. Most cases write
 * app-store.json into a fake app's data directory, call load_settings_at_startup or the whole
 * app_setup, then compare the global preferences, the fake window and the captured log.
 * Preferences and language are process-wide, so host state is reset around each fixture test and
 * again inside the loops over cases.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "app/app_setup.h"
#include "app/component_registry.h"
#include "app/tray/tray_state.h"
#include "app/window_controller.h"
#include "clipboard/polling_state.h"
#include "framework/components/deep_link.h"
#include "framework/components/dialog.h"
#include "framework/components/store.h"
#include "host_fakes.h"

namespace quillory::testing {
namespace {

// The reset runs on both sides of a test: before, so that defaults hold (stay on top, English),
// and after, so that nothing restored here reaches the next test.
class StartupSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_host_state(); }
  void TearDown() override { reset_host_state(); }

  // Opening the stream truncates, so a second call replaces the store instead of adding to it.
  void write_store(const std::string& text) { std::ofstream(app.data_dir() / "app-store.json") << text; }

  // The store file as the page writes it: each value is the JSON text of an envelope.
  static std::string store_with(const std::string& key, const fw::Json& envelope) {
    // Two dumps on purpose: the inner one turns the envelope into text, the outer one quotes that
    // text as a string value, as in {"settings-store":"{\"state\":{}}"}.
    return fw::Json{{key, envelope.dump()}}.dump();
  }

  HostApp app;
  LogCapture logs{kHostLoggers};
};

TEST_F(StartupSettingsTest, RestoresStayOnTopAndLanguage) {
  // Both values differ from the defaults, so the checks below can pass only if the file was really
  // read.
  write_store(store_with("settings-store", {{"state", {{"stayOnTop", false}, {"language", "pt"}}}, {"version", 0}}));
  load_settings_at_startup(app);
  EXPECT_FALSE(should_stay_on_top());
  EXPECT_EQ(get_current_language(), AppLanguage::Pt);
  EXPECT_TRUE(logs.contains("info|[STARTUP] Restored stayOnTop=false"));
  EXPECT_TRUE(logs.contains("info|[STARTUP] Restored language=pt"));
}

TEST_F(StartupSettingsTest, UnknownLanguageIsEnglishLoggedAsStored) {
  // Starting from Spanish shows that an unknown code sets English rather than leaving the current
  // language. The log still carries the stored "de", and the absent stayOnTop keeps its default
  // without a log line.
  set_current_language(AppLanguage::Es);
  write_store(store_with("settings-store", {{"state", {{"language", "de"}}}, {"version", 0}}));
  load_settings_at_startup(app);
  EXPECT_EQ(get_current_language(), AppLanguage::En);
  EXPECT_TRUE(should_stay_on_top());
  EXPECT_TRUE(logs.contains("info|[STARTUP] Restored language=de"));
  EXPECT_EQ(logs.count("Restored stayOnTop"), 0);
}

TEST_F(StartupSettingsTest, DevKeyIsUsedWhenTheMainKeyIsNotAString) {
  // The main key holds a plain object that says true, while the dev key holds envelope text that
  // says false. Ending up with false proves which of the two was used.
  fw::Json store = {{"settings-store", {{"state", {{"stayOnTop", true}}}}},
                    {"dev-settings-store", fw::Json({{"state", {{"stayOnTop", false}}}, {"version", 0}}).dump()}};
  write_store(store.dump());
  load_settings_at_startup(app);
  EXPECT_FALSE(should_stay_on_top());
}

TEST_F(StartupSettingsTest, ProblemsKeepTheDefaultsSilently) {
  // Each case breaks a different layer: the file itself, the outer object, the envelope text, its
  // state, or the types of the values. An absent text means that no file is written.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"missing file", std::nullopt},
      {"not JSON", "{not json"},
      {"not an object", "[1,2]"},
      {"no key", R"({"other":"x"})"},
      {"main key an object, no dev key", R"({"settings-store":{"state":{"stayOnTop":false}}})"},
      {"inner text not JSON", R"({"settings-store":"{broken"})"},
      {"state missing", store_with("settings-store", {{"version", 0}})},
      {"state not an object", store_with("settings-store", {{"state", "x"}, {"version", 0}})},
      {"wrong types", store_with("settings-store", {{"state", {{"stayOnTop", "false"}, {"language", 1}}}})},
      {"invalid UTF-8", "{\"settings-store\":\"\xff\"}"},
  };
  for (const auto& [name, text] : cases) {
    // State and file are cleared for each case, since the "missing file" case and the default
    // checks would otherwise depend on what ran before.
    reset_host_state();
    std::filesystem::remove(app.data_dir() / "app-store.json");
    if (text) write_store(*text);
    // A capture of its own makes the line count below belong to this case alone.
    LogCapture case_logs{kHostLoggers};
    load_settings_at_startup(app);
    EXPECT_TRUE(should_stay_on_top()) << name;
    EXPECT_EQ(get_current_language(), AppLanguage::En) << name;
    EXPECT_EQ(case_logs.lines().size(), 1u) << name;  // only the "Loading settings" line
  }
}

// Read on the main thread before the loop: a hostile file must neither hang
// nor flood memory, and is left where it is.
TEST_F(StartupSettingsTest, HostileStoreFilesAreRefusedAtOnce) {
  const auto file = app.data_dir() / "app-store.json";
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"directory", [&] { std::filesystem::create_directory(file); }},
      {"link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", file); }},
      {"link to /dev/urandom", [&] { std::filesystem::create_symlink("/dev/urandom", file); }},
      {"larger than a store may be",
       [&] {
         write_store("{}");
         std::filesystem::resize_file(file, fw::kMaxStoreBytes + 1);  // sparse: costs no disk
       }},
  };
  for (const auto& [name, make] : cases) {
    reset_host_state();
    // remove_all also clears the directory case, and it removes a link itself rather than what the
    // link points to.
    std::filesystem::remove_all(file);
    make();
    LogCapture case_logs{kHostLoggers};
    // The steady clock keeps a change of the system time from disturbing the one second limit.
    const auto started = std::chrono::steady_clock::now();
    load_settings_at_startup(app);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << name;
    EXPECT_TRUE(should_stay_on_top()) << name;
    EXPECT_EQ(case_logs.count("[STARTUP] Settings not restored at start: cannot read "), 1) << name;
    // symlink_status looks at the link and not at its target, so this checks that the very entry
    // put there is still in place.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(file))) << name;
  }
  std::filesystem::remove_all(file);
}

// Image Notes make the store large; the preferences beside them still apply.
TEST_F(StartupSettingsTest, RestoresFromAStoreLargeWithNotes) {
  const std::string notes =
      fw::Json({{"state", {{"notes", {{{"content", std::string(12u << 20, 'x') + "\"}"}}}}}}, {"version", 0}}).dump();
  write_store(fw::Json{
      {"scratchpad-store", notes},
      {"settings-store", fw::Json({{"state", {{"stayOnTop", false}, {"language", "es"}}}, {"version", 0}}).dump()}}
                  .dump());
  load_settings_at_startup(app);
  EXPECT_FALSE(should_stay_on_top());
  EXPECT_EQ(get_current_language(), AppLanguage::Es);
}

TEST_F(StartupSettingsTest, StoredValuesReachTheLogEscaped) {
  // The stored language holds a terminal escape and a line break followed by what looks like a log
  // header. Written raw, it would colour the terminal and start a false line of its own.
  write_store(store_with("settings-store",
                         {{"state", {{"language", "en\x1b[31m\n[2026-01-01] [error] forged"}}}, {"version", 0}}));
  load_settings_at_startup(app);
  // The doubled backslashes stand for single ones in the log: the control characters arrive as the
  // visible texts \x1b and \n, on one line.
  EXPECT_TRUE(logs.contains("info|[STARTUP] Restored language=en\\x1b[31m\\n[2026-01-01] [error] forged"));
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  }
}

// The same table the page's settings-store tests read: what the page writes is
// what the host restores.
TEST_F(StartupSettingsTest, SharedSettingsEnvelopeTable) {
  std::ifstream in(QUILLORY_SETTINGS_FIXTURE);
  ASSERT_TRUE(in) << QUILLORY_SETTINGS_FIXTURE;
  const auto table = fw::Json::parse(in);
  // An empty table would let the loop pass without checking anything.
  ASSERT_FALSE(table.at("cases").empty());
  for (const auto& c : table.at("cases")) {
    const std::string name = c.at("name");
    const auto& expect = c.at("expect");
    reset_host_state();
    // storeFileText is written byte for byte, which allows files that are not valid JSON;
    // storeFile is a JSON value and is serialised first.
    write_store(c.contains("storeFileText") ? c.at("storeFileText").get<std::string>() : c.at("storeFile").dump());
    LogCapture case_logs{kHostLoggers};
    load_settings_at_startup(app);
    EXPECT_EQ(should_stay_on_top(), expect.at("stayOnTop").get<bool>()) << name;
    EXPECT_EQ(get_current_language(), AppLanguage::from_str(expect.at("language").get<std::string>())) << name;
    const std::string stay_line =
        std::string("[STARTUP] Restored stayOnTop=") + (expect.at("stayOnTop").get<bool>() ? "true" : "false");
    // The value and the log line are checked apart, because a default in force and a restored
    // value can be equal. Only the line tells whether the file supplied it.
    EXPECT_EQ(case_logs.contains("info|" + stay_line), expect.at("stayOnTopRestored").get<bool>()) << name;
    if (expect.at("languageRestored").get<bool>()) {
      EXPECT_TRUE(case_logs.contains("info|[STARTUP] Restored language=" +
                                     expect.at("restoredLanguageText").get<std::string>()))
          << name;
    } else {
      EXPECT_EQ(case_logs.count("Restored language"), 0) << name;
    }
  }
}

TEST(AppLanguageTest, ParsesOnlyExactCodes) {
  EXPECT_EQ(AppLanguage::from_str("es"), AppLanguage::Es);
  EXPECT_EQ(AppLanguage::from_str("pt"), AppLanguage::Pt);
  // Matching ignores neither case nor spaces and does not cut off a region, so "ES", " es" and
  // "pt-BR" all fall back to English.
  for (const char* code : {"en", "ES", "pt-BR", "", "de", " es"})
    EXPECT_EQ(AppLanguage::from_str(code), AppLanguage::En) << code;
  // to_string gives the enumerator's name with its capital, not the lower-case code that from_str
  // accepts.
  EXPECT_STREQ(AppLanguage(AppLanguage::Pt).to_string(), "Pt");
}

TEST(HiddenStartTest, OnlyTheExactWholeArgument) {
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"/usr/bin/quillory"}, false},
      {{"/usr/bin/quillory", "--hidden"}, true},
      {{"/usr/bin/quillory", "--verbose", "--hidden"}, true},
      {{"--hidden"}, true},  // the program name counts too
      {{"/usr/bin/quillory", "--HIDDEN"}, false},
      {{"/usr/bin/quillory", "--hidden=1"}, false},
      {{"/usr/bin/quillory", "hidden"}, false},
  };
  for (const auto& [args, hidden] : cases) EXPECT_EQ(is_hidden_start(args), hidden) << ::testing::PrintToString(args);
}

// Adds nothing to the base; it gives the app_setup tests a suite name of their own with the same
// fake app, log capture and resets.
class AppSetupTest : public StartupSettingsTest {};

TEST_F(AppSetupTest, NormalStartShowsFocusesAndAppliesStayOnTop) {
  // The stored false must be loaded before the window is shown: the show request logged below
  // already carries stay_on_top=false.
  write_store(store_with("settings-store", {{"state", {{"stayOnTop", false}}}, {"version", 0}}));
  ASSERT_TRUE(app_setup(app));
  auto& w = *app.main_window;
  EXPECT_TRUE(w.visible);
  EXPECT_TRUE(w.focused);
  EXPECT_FALSE(w.always_on_top);
  EXPECT_TRUE(logs.contains("info|[STARTUP] Launch args autostart=false, keepWindowHidden=false"));
  EXPECT_TRUE(logs.contains("info|[STARTUP] Performing full window activation before shortcuts..."));
  EXPECT_TRUE(logs.contains("debug|[STARTUP] Show requested (restore_state=true, stay_on_top=false)"));
  EXPECT_TRUE(logs.contains("info|[STARTUP] === APP SETUP COMPLETED SUCCESSFULLY ==="));
  EXPECT_NE(app.try_state<TrayMenuState>(), nullptr);
  EXPECT_TRUE(app.emitted().empty());
}

TEST_F(AppSetupTest, HiddenStartClearsAlwaysOnTopAndNeverShows) {
  app.argv = {"/usr/bin/quillory", "--hidden"};
  // Set beforehand, so that finding it false later means setup cleared it.
  app.main_window->always_on_top = true;
  ASSERT_TRUE(app_setup(app));
  auto& w = *app.main_window;
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.always_on_top);
  // The list of operations is checked as well as the visible flag, because a window that was shown
  // and hidden again would also end up invisible.
  EXPECT_EQ(std::count(w.ops.begin(), w.ops.end(), "show"), 0);
  EXPECT_EQ(std::count(w.ops.begin(), w.ops.end(), "hide"), 1);
  EXPECT_TRUE(logs.contains("info|[STARTUP] Launch args autostart=true, keepWindowHidden=true"));
  EXPECT_TRUE(logs.contains("info|[STARTUP] Hidden autostart launch detected; skipping window activation."));
}

TEST_F(AppSetupTest, WindowProblemsAreLoggedAndSetupGoesOn) {
  // The fake window fails the named operation with this text. Setup still returns success, since a
  // window that cannot be shown is logged and not treated as fatal.
  app.main_window->failures["show"] = "no display";
  ASSERT_TRUE(app_setup(app));
  EXPECT_TRUE(
      logs.contains("error|[STARTUP] Failed to activate window during startup: Failed to show window: no display"));
  EXPECT_TRUE(logs.contains("info|[STARTUP] Window activation complete - ready for shortcuts"));

  // A second app without a window shares the same log capture. The deep link line shows that setup
  // went on past the missing window.
  HostApp windowless;
  windowless.main_window.reset();
  ASSERT_TRUE(app_setup(windowless));
  EXPECT_TRUE(logs.contains("error|[STARTUP] CRITICAL: Main window not found!"));
  EXPECT_TRUE(logs.contains("info|[DEEP_LINK] Deep link handler initialized"));
}

TEST_F(AppSetupTest, HiddenStartFailuresAreLogged) {
  app.argv = {"/usr/bin/quillory", "--hidden"};
  // Both operations fail, and both errors are expected: the first failure must not keep the hide
  // from being tried.
  app.main_window->failures["set_always_on_top(false)"] = "denied";
  app.main_window->failures["hide"] = "denied";
  ASSERT_TRUE(app_setup(app));
  EXPECT_TRUE(logs.contains("error|[WINDOW] Failed to clear always_on_top during hidden startup: denied"));
  EXPECT_TRUE(logs.contains("error|[WINDOW] Failed to keep window hidden during startup: denied"));
}

TEST_F(AppSetupTest, RegistersPollingStateUnlessOneExists) {
  ASSERT_TRUE(app_setup(app));
  ASSERT_NE(app.try_state<PollingState>(), nullptr);
  EXPECT_EQ(app.try_state<PollingState>()->interval_ms().value(), 2000u);

  HostApp earlier;
  // 750 differs from the default 2000, and the pointers are compared too, so replacing the state
  // would show even if the interval were copied over.
  auto existing = std::make_shared<PollingState>(750);
  earlier.manage(existing);
  ASSERT_TRUE(app_setup(earlier));
  EXPECT_EQ(earlier.try_state<PollingState>(), existing);
  EXPECT_EQ(existing->interval_ms().value(), 750u);
}

TEST_F(AppSetupTest, StartupDeepLinksAreLoggedSanitisedShownOnceAndQueued) {
  fw::DeepLinkOptions options;
  options.schemes = {"quillory"};
  options.register_at_setup = false;
  fw::DeepLink deep_link(options);
  // One link has an upper-case scheme and both carry secrets. The log shows the scheme in lower
  // case and reduces each query to flags for which values were present.
  app.argv = {"/usr/bin/quillory", "QUILLORY://auth/callback?code=s3cret&state=x", "quillory://auth/otp?token=t0ken"};
  deep_link.setup(app);
  registered_components().deep_link = &deep_link;
  auto status = app_setup(app);
  // Cleared before the assertion, which leaves the test on failure: the registry holds a plain
  // pointer to a local object and would keep it after the object is gone.
  registered_components().deep_link = nullptr;
  ASSERT_TRUE(status);

  EXPECT_TRUE(
      logs.contains("info|[DEEP_LINK] App started via deep link: [\"quillory://auth/callback [token:false, "
                    "refresh:false, code:true]\", "
                    "\"quillory://auth/otp [token:true, refresh:false, code:false]\"]"));
  EXPECT_EQ(logs.count("s3cret"), 0);
  EXPECT_EQ(logs.count("t0ken"), 0);
  // Two links lead to a single request to show the window.
  EXPECT_EQ(logs.count("[DEEP_LINK] Show requested"), 1);
  EXPECT_TRUE(app.emitted().empty());  // the page is not ready yet: queued
}

TEST_F(AppSetupTest, ListensForLaterDeepLinks) {
  ASSERT_TRUE(app_setup(app));
  ASSERT_EQ(app.listener_count("deep-link://new-url"), 1u);
}

// Changes the last end could not save: the next start says where they are
// kept, in the app's language, and how to get them back.
TEST_F(StartupSettingsTest, AStartAfterAnUnsavedEndTellsWhereTheChangesAreKept) {
  // Records each message instead of opening a dialog, and answers false as if it had not been
  // confirmed.
  struct Dialogs : fw::DialogBackend {
    std::vector<fw::MessageDialogRequest> shown;
    bool message(const fw::MessageDialogRequest& r) override {
      shown.push_back(r);
      return false;
    }
    std::optional<std::string> save_file(const fw::SaveDialogRequest&) override { return std::nullopt; }
  };
  auto dialogs = std::make_shared<Dialogs>();
  app.manage(std::shared_ptr<fw::DialogBackend>(dialogs));
  tell_of_unsaved_changes(app);
  // Queued tasks are run before the list is checked, so a message posted as a task would be seen
  // here.
  app.run_tasks();
  EXPECT_TRUE(dialogs->shown.empty()) << "nothing kept, nothing said";

  const auto store = app.data_dir() / "app-store.json";
  // Built with the framework's own helper, so the file gets a name that the startup check
  // recognises.
  const auto kept = fw::kept_aside_path(store.parent_path(), store, std::chrono::system_clock::now());
  std::ofstream(kept) << "{}";
  set_current_language(AppLanguage::Es);
  tell_of_unsaved_changes(app);
  app.run_tasks();
  ASSERT_EQ(dialogs->shown.size(), 1u);
  EXPECT_EQ(dialogs->shown[0].title, "Quillory no pudo guardar tus últimos cambios");
  // The message has to name both the file with the kept changes and the store, as the user needs
  // the two paths to put the changes back.
  EXPECT_NE(dialogs->shown[0].message.find(kept.string()), std::string::npos) << dialogs->shown[0].message;
  EXPECT_NE(dialogs->shown[0].message.find(store.string()), std::string::npos);
  EXPECT_TRUE(logs.contains("warning|[STARTUP] Changes the last end could not save are kept in " + kept.string()));
}

}  // namespace
}  // namespace quillory::testing
