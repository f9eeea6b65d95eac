/*
 * Checks the commands the page can call, from argument decoding through the router to their
 * effects on the window, exit request, login entry, clipboard polling and PNG saving. A test
 * builds a call with a recording reply, hands it to dispatch_command and, for commands that answer
 * later, runs the fake app's queued tasks before reading the reply. The PNG tests mostly call the
 * save function directly with a scripted dialog, and the last group checks dialog button mnemonics
 * against the keys held by the global shortcuts.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "app/commands.h"
#include "app/component_calls.h"
#include "app/run.h"
#include "app/save_png.h"
#include "clipboard/polling_state.h"
#include "framework/components/autostart.h"
#include "host_fakes.h"

namespace quillory::testing {
namespace {

// Each test gets a fresh fake app, while the process-wide host state is reset before and after it.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_host_state(); }
  void TearDown() override { reset_host_state(); }

  // Runs a command to its end: the router must accept it, then the queued tasks are run so that a
  // deferred answer has arrived by the time the reply is returned. Tests about the timing of an
  // answer call dispatch_command themselves.
  std::shared_ptr<Reply> dispatch(const std::string& command, fw::Json args = fw::Json::object()) {
    auto c = make_call(command, std::move(args));
    EXPECT_TRUE(dispatch_command(app, c.call)) << command;
    app.run_tasks();
    return c.reply;
  }

  HostApp app;
};

TEST_F(CommandsTest, HandlesExactlyTheApplicationCommands) {
  // Vectors are compared element by element, so a command that is added, dropped or moved in the
  // list fails this test.
  const std::vector<std::string> expected = {"exit_app",
                                             "tray_quit_app",
                                             "take_pending_app_exit",
                                             "hold_app_exit",
                                             "unsaved_copy_folder",
                                             "show_app",
                                             "hide_app",
                                             "set_stay_on_top",
                                             "update_tray_language",
                                             "show_selection_capture_feedback",
                                             "register_global_shortcuts",
                                             "prepare_deep_link_handler",
                                             "take_pending_deep_links",
                                             "start_clipboard_polling",
                                             "set_polling_interval",
                                             "acknowledge_clipboard_change",
                                             "hide_and_paste",
                                             "acknowledge_selection_capture",
                                             "quiesce_native_selection_capture",
                                             "set_autostart",
                                             "is_autostart_enabled",
                                             "save_png_image_file",
                                             "check_accessibility_permissions",
                                             "request_accessibility_permissions",
                                             "get_macos_install_diagnostics",
                                             "get_web_sandbox_status",
                                             "open_auth_session",
                                             "native_sign_in_with_apple"};
  EXPECT_EQ(application_command_names(), expected);
}

TEST_F(CommandsTest, NamesDifferingInCaseOrUnknownAreNotHandled) {
  // Covers other case, a hyphen, a trailing space, a framework command and the empty name. The
  // router returns false and leaves the reply untouched, so the caller still has a call that
  // nobody has answered.
  for (const char* name : {"Show_App", "SHOW_APP", "show-app", "show_app ", "plugin:window|show", ""}) {
    auto c = make_call(name);
    EXPECT_FALSE(dispatch_command(app, c.call)) << name;
    EXPECT_EQ(c.reply->count, 0) << name;
  }
}

struct DecodeCase {
  std::string command;
  fw::Json args;
  // Only the start of the text is fixed; after "invalid args" the decoder adds details of its own.
  std::string expected_prefix;
};

TEST_F(CommandsTest, ArgumentDecodingFailuresUseTheFrameworkTexts) {
  // Two kinds of failure appear: an absent argument is a "missing required key", while one of the
  // wrong type or range is "invalid args". For bytes the range is 0 to 255, so 256 and -1 are both
  // refused; an interval may be neither negative nor fractional nor text.
  const std::vector<DecodeCase> cases = {
      {"acknowledge_clipboard_change",
       {{"eventId", 3}},
       "command acknowledge_clipboard_change missing required key fingerprint"},
      {"acknowledge_clipboard_change",
       {{"fingerprint", "text:1:ab"}},
       "command acknowledge_clipboard_change missing required key eventId"},
      {"set_polling_interval", {{"intervalMs", -5}}, "invalid args `intervalMs` for command `set_polling_interval`: "},
      {"set_polling_interval", {{"intervalMs", 1.5}}, "invalid args `intervalMs` for command `set_polling_interval`: "},
      {"set_polling_interval", {{"intervalMs", "x"}}, "invalid args `intervalMs` for command `set_polling_interval`: "},
      {"save_png_image_file",
       {{"defaultFilename", "a.png"}, {"pngBytes", {137, 256}}},
       "invalid args `pngBytes` for command `save_png_image_file`: "},
      {"save_png_image_file",
       {{"defaultFilename", "a.png"}, {"pngBytes", {-1}}},
       "invalid args `pngBytes` for command `save_png_image_file`: "},
      {"save_png_image_file",
       {{"pngBytes", {137}}},
       "command save_png_image_file missing required key defaultFilename"},
      {"set_stay_on_top", {{"enabled", "yes"}}, "invalid args `enabled` for command `set_stay_on_top`: "},
      {"set_autostart", fw::Json::object(), "command set_autostart missing required key enabled"},
      {"update_tray_language", {{"language", 1}}, "invalid args `language` for command `update_tray_language`: "},
      {"acknowledge_selection_capture", fw::Json::object(),
       "command acknowledge_selection_capture missing required key handled"},
      {"open_auth_session", {{"callbackScheme", "quillory"}}, "command open_auth_session missing required key url"},
      {"open_auth_session",
       {{"url", "https://example.com"}},
       "command open_auth_session missing required key callbackScheme"},
  };
  for (const auto& c : cases) {
    auto reply = dispatch(c.command, c.args);
    // Exactly one answer is needed before its value is read: none would leave the page waiting,
    // and a second would belong to no call.
    ASSERT_EQ(reply->count, 1) << c.command << " " << c.args.dump();
    EXPECT_FALSE(reply->ok) << c.command << " " << c.args.dump();
    // rfind from position 0 can match only at the very start, which makes it a "begins with" test.
    EXPECT_EQ(reply->value.get<std::string>().rfind(c.expected_prefix, 0), 0u)
        << c.command << " " << c.args.dump() << " -> " << reply->value.dump();
  }
}

// The command may still fail here for a reason of its own, so only a decoding error is ruled out,
// not every failure.
TEST_F(CommandsTest, AbsentOrNullGenerationIsNotADecodingFailure) {
  for (const fw::Json& args : {fw::Json::object(), fw::Json{{"generation", nullptr}}}) {
    auto reply = dispatch("take_pending_deep_links", args);
    ASSERT_EQ(reply->count, 1);
    if (!reply->ok) EXPECT_EQ(reply->value.get<std::string>().find("invalid args"), std::string::npos);
  }
}

TEST_F(CommandsTest, TaskCommandsAnswerAfterTheRouterReturned) {
  struct TaskCase {
    std::string command;
    fw::Json args;
    std::string text;
  };
  const std::vector<TaskCase> cases = {
      {"get_macos_install_diagnostics", fw::Json::object(), "macOS install diagnostics are only available on macOS"},
      {"open_auth_session",
       {{"url", "https://example.com/auth"}, {"callbackScheme", "quillory"}},
       "ASWebAuthenticationSession is only available on macOS"},
      {"native_sign_in_with_apple", fw::Json::object(), "Native Apple Sign In is only available on macOS"},
  };
  for (const auto& c : cases) {
    auto call = make_call(c.command, c.args);
    ASSERT_TRUE(dispatch_command(app, call.call));
    // No answer yet, but one task is queued. That the reply comes only from run_tasks proves that
    // the work was moved out of the router.
    EXPECT_EQ(call.reply->count, 0) << c.command << " answered inside the router";
    EXPECT_EQ(app.queued_tasks(), 1u);
    app.run_tasks();
    ASSERT_EQ(call.reply->count, 1) << c.command;
    EXPECT_FALSE(call.reply->ok);
    EXPECT_EQ(call.reply->value, c.text);
  }

  // The quiesce waits up to 2 s: it goes to the blocking pool, not a worker.
  auto quiesce = make_call("quiesce_native_selection_capture");
  ASSERT_TRUE(dispatch_command(app, quiesce.call));
  EXPECT_EQ(quiesce.reply->count, 0);
  // The ordinary queue stays empty and the blocking one holds the job; run_tasks then drains the
  // blocking queue as well.
  EXPECT_TRUE(app.queued_tasks() == 0);
  EXPECT_EQ(app.queued_blocking_tasks(), 1u);
  app.run_tasks();
  EXPECT_EQ(quiesce.reply->count, 1);
}

TEST_F(CommandsTest, InlineCommandsAnswerBeforeTheRouterReturns) {
  // dispatch is not used here because it runs the tasks: the answer must be there with nothing
  // queued and nothing run.
  auto call = make_call("check_accessibility_permissions");
  ASSERT_TRUE(dispatch_command(app, call.call));
  EXPECT_TRUE(app.queued_tasks() == 0);
  ASSERT_EQ(call.reply->count, 1);
}

TEST_F(CommandsTest, AccessibilityCommandsResolveNull) {
  for (const char* name : {"check_accessibility_permissions", "request_accessibility_permissions"}) {
    auto reply = dispatch(name);
    ASSERT_EQ(reply->count, 1);
    EXPECT_TRUE(reply->ok);
    EXPECT_TRUE(reply->value.is_null());
  }
  // Neither command tells the page anything beyond its null reply.
  EXPECT_TRUE(app.emitted().empty());
}

TEST_F(CommandsTest, WebSandboxStatusSaysHowTheWebProcessRuns) {
  struct Case {
    fw::WebSandboxStatus status;
    fw::Json expected;
  } cases[] = {
      {{true, true, false, ""}, {{"sandboxed", true}, {"asRoot", false}, {"reason", ""}}},
      {{true, false, false, "/usr/bin/bwrap is not installed"},
       {{"sandboxed", false}, {"asRoot", false}, {"reason", "/usr/bin/bwrap is not installed"}}},
      {{true, true, true, ""}, {{"sandboxed", true}, {"asRoot", true}, {"reason", ""}}},
  };
  for (const auto& c : cases) {
    app.web_sandbox_status = c.status;
    auto reply = dispatch("get_web_sandbox_status");
    ASSERT_EQ(reply->count, 1);
    EXPECT_EQ(reply->value, c.expected);
  }
}

TEST_F(CommandsTest, TakePendingAppExitIsTrueOncePerRequest) {
  EXPECT_EQ(dispatch("take_pending_app_exit")->value, false);
  // Two requests before the page asks are answered by one true: the request is a flag that taking
  // clears, not a count.
  ASSERT_TRUE(request_renderer_exit(app));
  ASSERT_TRUE(request_renderer_exit(app));
  EXPECT_EQ(dispatch("take_pending_app_exit")->value, true);
  EXPECT_EQ(dispatch("take_pending_app_exit")->value, false);
}

TEST_F(CommandsTest, StayOnTopCommandAppliesToTheWindowAndThePreference) {
  auto reply = dispatch("set_stay_on_top", {{"enabled", false}});
  ASSERT_TRUE(reply->ok);
  EXPECT_FALSE(app.main_window->always_on_top);

  // Failures are keyed by the operation with its argument, so this one hits only the switch to
  // true; the switch to false above is a different key.
  app.main_window->failures["set_always_on_top(true)"] = "no display";
  reply = dispatch("set_stay_on_top", {{"enabled", true}});
  EXPECT_EQ(reply->value, "Failed to set always_on_top: no display");

  // With no window, each of the three commands reports the same error instead of passing for
  // success.
  app.main_window.reset();
  EXPECT_EQ(dispatch("set_stay_on_top", {{"enabled", true}})->value, "Failed to get main window");
  EXPECT_EQ(dispatch("show_app")->value, "Failed to get main window");
  EXPECT_EQ(dispatch("hide_app")->value, "Failed to get main window");
}

TEST_F(CommandsTest, ShowAndHideAppDriveTheWindow) {
  ASSERT_TRUE(dispatch("show_app")->ok);
  EXPECT_TRUE(app.main_window->visible);
  EXPECT_TRUE(app.main_window->focused);
  // On top because the stay-on-top preference is true by default; hiding the window clears the
  // flag again below.
  EXPECT_TRUE(app.main_window->always_on_top);

  ASSERT_TRUE(dispatch("hide_app")->ok);
  EXPECT_FALSE(app.main_window->visible);
  EXPECT_FALSE(app.main_window->always_on_top);

  // The window's own reason is appended to the command's text, so the page can show why it failed.
  app.main_window->failures["show"] = "gone";
  EXPECT_EQ(dispatch("show_app")->value, "Failed to show window: gone");
}

// Points XDG_CONFIG_HOME into the fake app's data directory, so that the login entry is written
// there and not into the real configuration of whoever runs the tests.
class AutostartCommandsTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    // Copied into a string at once, because setenv may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved_ = old;
    ::setenv("XDG_CONFIG_HOME", (app.data_dir() / "xdg-config").c_str(), 1);
  }
  void TearDown() override {
    // An unset variable is not the same as an empty one, so the optional decides between restoring
    // the old value and removing the variable.
    if (saved_) {
      ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    CommandsTest::TearDown();
  }
  std::optional<std::string> saved_;
};

TEST_F(AutostartCommandsTest, EnableQueryAndDisableTheLoginEntry) {
  // The extra argument must end up on the entry's command line, as it is what makes a start at
  // login keep the window hidden.
  auto autostart = std::make_shared<fw::Autostart>("Quillory", std::vector<std::string>{"--hidden"});
  app.manage(autostart);
  EXPECT_EQ(dispatch("is_autostart_enabled")->value, false);

  auto reply = dispatch("set_autostart", {{"enabled", true}});
  ASSERT_TRUE(reply->ok) << reply->value.dump();
  const auto entry = autostart->entry_path();
  EXPECT_EQ(entry.parent_path(), app.data_dir() / "xdg-config" / "autostart");
  std::ifstream in(entry);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The leading line break ties the match to the start of a line, so a key such as TryExec= is not
  // taken for it.
  auto exec = text.find("\nExec=");
  ASSERT_NE(exec, std::string::npos) << text;
  // Cuts out the line without its breaks. With the break before it at 10 and the next at 30, this
  // takes 30 - 10 - 1 = 19 characters from position 11.
  std::string exec_line = text.substr(exec + 1, text.find('\n', exec + 1) - exec - 1);
  EXPECT_TRUE(exec_line.ends_with(" --hidden")) << exec_line;
  EXPECT_EQ(dispatch("is_autostart_enabled")->value, true);

  ASSERT_TRUE(dispatch("set_autostart", {{"enabled", false}})->ok);
  // Disabling deletes the file rather than marking the entry as off.
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(dispatch("is_autostart_enabled")->value, false);
}

TEST_F(AutostartCommandsTest, FailsWithAReasonWhenStartAtLoginIsUnavailable) {
  // No autostart component has been given to the app here, so the command has to fail with some
  // text; its wording is not fixed.
  auto reply = dispatch("set_autostart", {{"enabled", true}});
  EXPECT_FALSE(reply->ok);
  EXPECT_FALSE(reply->value.get<std::string>().empty());
}

TEST_F(CommandsTest, ClipboardCommandsReachThePoller) {
  // Sent before any polling state exists, yet the error is about the id: an event id of 0 is
  // refused without needing that state.
  auto reply = dispatch("acknowledge_clipboard_change", {{"eventId", 0}, {"fingerprint", "text:1:ab"}});
  EXPECT_EQ(reply->value, "Invalid clipboard source event id");

  auto state = std::make_shared<PollingState>(2000);
  app.manage(state);
  ASSERT_TRUE(dispatch("set_polling_interval", {{"intervalMs", 100}})->ok);
  // 100 ms is raised to 500 ms rather than refused, so the command succeeds with a longer interval
  // than was asked for.
  EXPECT_EQ(state->interval_ms().value(), 500u);
}

// ---- save_png_image_file ---------------------------------------------------

const std::vector<std::uint8_t> kPng = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A,
                                        0,    0,    0,    13,   'I',  'H',  'D',  'R'};

// Answers every save as cancelled and keeps the titles it was shown.
struct RecordingDialogs : fw::DialogBackend {
  bool message(const fw::MessageDialogRequest&) override { return false; }
  std::optional<std::string> save_file(const fw::SaveDialogRequest& r) override {
    titles.push_back(r.title);
    return std::nullopt;
  }
  std::vector<std::string> titles;
};

class SavePngTest : public CommandsTest {
 protected:
  // A dialog that answers `answer` and records what it was asked.
  SaveDialog dialog_answering(std::optional<std::string> answer) {
    // The dialog keeps a pointer to the fixture and writes into its requests, so it may be called
    // only while the fixture lives.
    return [this, answer](fw::App&, const SaveDialogRequest& request) {
      requests.push_back(request);
      return answer;
    };
  }

  // Goes straight to the save function with its own dialog, past the router and whatever dialog is
  // installed. An empty answer stands for a cancelled dialog.
  fw::Result<bool> save(const std::optional<std::string>& answer, const std::vector<std::uint8_t>& bytes = kPng) {
    return save_png_image_file(app, "quillory-image.png", bytes, dialog_answering(answer));
  }

  std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::filesystem::path dir() const { return app.data_dir(); }

  std::vector<SaveDialogRequest> requests;
};

TEST_F(SavePngTest, RefusesBytesThatAreNotAPngWithoutOpeningTheDialog) {
  // The signature is 8 bytes long, so the first case is one byte short and the length has to be
  // checked before the comparison; the empty input needs the same care.
  const std::vector<std::vector<std::uint8_t>> not_png = {
      {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A},           // 7 bytes of the signature
      {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0},  // a GIF
      {},
  };
  for (const auto& bytes : not_png) {
    auto result = save(dir() / "x.png", bytes);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Image data is not a PNG");
  }
  // Still empty after three attempts: the bytes are checked first, so the user is never asked for
  // a place to save something that will be refused.
  EXPECT_TRUE(requests.empty());
}

TEST_F(SavePngTest, AsksWithTheSuggestedNameAndOnePngFilterAndWritesTheBytes) {
  auto target = dir() / "picture.png";
  auto result = save(target.string());
  ASSERT_TRUE(result.ok()) << result.error();
  // True means that a file was written; a cancelled dialog also gives an ok result, but with
  // false.
  EXPECT_TRUE(result.value());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].default_filename, "quillory-image.png");
  EXPECT_EQ(requests[0].filter_name, "PNG Image");
  EXPECT_EQ(requests[0].extensions, std::vector<std::string>{"png"});
  EXPECT_EQ(read(target), std::string(kPng.begin(), kPng.end()));
}

TEST_F(SavePngTest, ReplacesAnExistingFile) {
  auto target = dir() / "picture.png";
  // The old content is longer than the 16 bytes of kPng, so a write that did not truncate would
  // leave its tail behind and fail the comparison.
  std::ofstream(target) << "an older and much longer content than the new png";
  ASSERT_TRUE(save(target.string()).ok());
  EXPECT_EQ(read(target), std::string(kPng.begin(), kPng.end()));
}

TEST_F(SavePngTest, CancellingAnswersFalse) {
  auto result = save(std::nullopt);
  // Cancelling is not an error: the result is ok and carries false, which lets the page stay
  // quiet.
  ASSERT_TRUE(result.ok());
  EXPECT_FALSE(result.value());
}

TEST_F(SavePngTest, ExtensionMustBePngIgnoringAsciiCaseAndIsNeverAdded) {
  struct Case {
    std::string name;
    bool accepted;
  };
  // ".png" is refused because a name that is only a dot and letters counts as having no extension.
  // In "d.png.txt" only the last part counts, and the accented letter shows that nothing but ASCII
  // case is folded.
  const std::vector<Case> cases = {
      {"a.png", true}, {"b.PNG", true}, {"c.PnG", true},   {"noext", false}, {"d.png.txt", false},
      {".png", false}, {"e.pn", false}, {"f.pngg", false}, {"g.", false},    {"h.p\xC3\xA9g", false},
  };
  for (const auto& c : cases) {
    auto target = dir() / c.name;
    auto result = save(target.string());
    if (c.accepted) {
      EXPECT_TRUE(result.ok() && result.value()) << c.name;
      EXPECT_TRUE(std::filesystem::exists(target)) << c.name;
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error(), "Save path must use a .png extension") << c.name;
      EXPECT_FALSE(std::filesystem::exists(target)) << c.name;
      // A refused name must not be saved under a corrected one either: the user never agreed to
      // that path, and a file may already be there.
      EXPECT_FALSE(std::filesystem::exists(target.string() + ".png")) << c.name;
    }
  }
}

TEST_F(SavePngTest, FileUrlsNamingThisMachineBecomePaths) {
  const std::string base = dir().string();
  // The base path begins with a slash, so the first URL has three slashes and an empty host. An
  // empty host and localhost both mean this machine, and %20 is decoded to a space.
  for (const std::string& url : {"file://" + base + "/one.png", "file://localhost" + base + "/two.png",
                                 "file://" + base + "/with%20space.png"}) {
    auto result = save(url);
    EXPECT_TRUE(result.ok() && result.value()) << url << (result.ok() ? "" : " " + result.error());
  }
  EXPECT_TRUE(std::filesystem::exists(dir() / "one.png"));
  EXPECT_TRUE(std::filesystem::exists(dir() / "two.png"));
  EXPECT_TRUE(std::filesystem::exists(dir() / "with space.png"));
}

TEST_F(SavePngTest, OtherUrlsAreNotLocalPaths) {
  const std::string base = dir().string();
  // Covers another host, other schemes with and without a host, and a file URL with no absolute
  // path. Each has a .png name, so it is the location that gets them refused.
  for (const std::string& url :
       {"file://otherhost" + base + "/x.png", "sftp://host" + base + "/x.png", "sftp://" + base + "/x.png",
        "https://localhost" + base + "/x.png", std::string("file:x.png")}) {
    auto result = save(url);
    ASSERT_FALSE(result.ok()) << url;
    EXPECT_EQ(result.error(), "Save path is not a local filesystem path") << url;
  }
  // Checks that no path was cut out of a refused URL and written to all the same.
  EXPECT_FALSE(std::filesystem::exists(dir() / "x.png"));
}

TEST_F(SavePngTest, WriteFailureCarriesTheSystemError) {
  // A regular file where a directory should be fails even for root.
  std::ofstream(dir() / "plain-file") << "x";
  auto result = save((dir() / "plain-file" / "x.png").string());
  ASSERT_FALSE(result.ok());
  // The reason is the system's own text: a file used as a directory gives "Not a directory", a
  // parent that does not exist gives "No such file or directory". Missing folders are not created.
  EXPECT_EQ(result.error(), "Failed to write PNG image: Not a directory");

  result = save((dir() / "missing-dir" / "x.png").string());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Failed to write PNG image: No such file or directory");
}

TEST_F(SavePngTest, WithoutADialogBackendTheSaveFailsInsteadOfCancelling) {
  set_save_dialog({});  // the real dialog, and this app registered no dialog component
  // The bytes travel as a JSON array of numbers, the form in which the command's decoder expects
  // them.
  fw::Json bytes = fw::Json::array();
  for (auto b : kPng) bytes.push_back(b);
  auto reply = dispatch("save_png_image_file", {{"defaultFilename", "x.png"}, {"pngBytes", bytes}});
  EXPECT_FALSE(reply->ok);
  // Answering false here would look as if the user had cancelled, and the page would have nothing
  // to report.
  EXPECT_EQ(reply->value, "Save dialog is not available");
}

TEST_F(SavePngTest, TheSaveDialogSpeaksTheAppsLanguage) {
  struct Case {
    const char* code;
    const char* title;
    fw::DialogButtonLabels labels;
  };
  // An underscore marks the letter after it as the button's mnemonic. That is why the English and
  // Portuguese save buttons use their second letter, while the Spanish yes has no mnemonic at all.
  const std::vector<Case> cases = {
      // Alt+S is the capture shortcut's, so no button may use it.
      {"en", "Save Image", {"_OK", "_Cancel", "_Yes", "_No", "S_ave"}},
      {"es", "Guardar imagen", {"_Aceptar", "_Cancelar", "S\u00ed", "_No", "_Guardar"}},
      {"pt", "Salvar imagem", {"_OK", "_Cancelar", "S_im", "_N\u00e3o", "S_alvar"}},
  };
  auto backend = std::make_shared<RecordingDialogs>();
  // Stored under the base type, since the app finds its state by type and the dialog code asks for
  // the backend interface.
  app.manage(std::shared_ptr<fw::DialogBackend>(backend));
  for (const auto& c : cases) {
    set_current_language(AppLanguage::from_str(c.code));
    // The backend cancels each save, so ok() here means only that the dialog was asked; the title
    // it was given is the last one recorded.
    ASSERT_TRUE(show_save_dialog(app, SaveDialogRequest{"a.png", "PNG Image", {"png"}}).ok());
    EXPECT_EQ(backend->titles.back(), c.title) << c.code;
    const auto labels = dialog_button_labels(get_current_language());
    // The labels are put into vectors so that the five texts are compared in one step and printed
    // on a mismatch.
    EXPECT_EQ((std::vector<std::string>{labels.ok, labels.cancel, labels.yes, labels.no, labels.save}),
              (std::vector<std::string>{c.labels.ok, c.labels.cancel, c.labels.yes, c.labels.no, c.labels.save}))
        << c.code;
  }
}

// A global grab takes Alt+<key> before any dialog sees it: a button whose
// mnemonic is such a key cannot be pressed from the keyboard, and pressing
// it runs the shortcut instead (Alt+S on Spanish "_S\u00ed" started a capture).
TEST(DialogMnemonics, NoButtonInAnyLanguageUsesAGlobalShortcutsKey) {
  const std::string taken = keys_taken_by_global_shortcuts();
  // Both shortcut keys must be in the set first; with an empty set the checks below would pass for
  // any label.
  EXPECT_NE(taken.find('s'), std::string::npos);
  EXPECT_NE(taken.find('v'), std::string::npos);
  for (const char* code : {"en", "es", "pt"}) {
    const auto labels = dialog_button_labels(AppLanguage::from_str(code));
    // The buttons that share a dialog: question, confirmation, save.
    const std::vector<std::vector<std::string>> dialogs = {
        {labels.yes, labels.no}, {labels.ok, labels.cancel}, {labels.cancel, labels.save}, {labels.ok}};
    for (const auto& buttons : dialogs) {
      // Starts afresh for each dialog: a key may be used again in another dialog, but two buttons
      // shown together must not share one.
      std::string seen;
      for (const auto& label : buttons) {
        // No value means that the label has no mnemonic, which is allowed. A zero character means
        // that it has one on a letter no single key types, which is not.
        const auto key = mnemonic_key(label);
        if (!key) continue;
        EXPECT_NE(*key, '\0') << code << " " << label << ": no single key types it";
        EXPECT_EQ(taken.find(*key), std::string::npos) << code << " " << label;
        EXPECT_EQ(seen.find(*key), std::string::npos) << code << " " << label << " shares its key";
        seen += *key;
      }
    }
  }
}

// The search goes forward from the marked letter, then from the start of the label, and skips
// taken keys and letters that no single key types. In "S_ee" with e taken, both e's are out, so it
// wraps round to the S and gives "_See". If nothing is left, the mark is dropped.
TEST(DialogMnemonics, AMnemonicOnATakenKeyMovesToTheLabelsNextFreeLetter) {
  struct Case {
    const char* label;
    const char* taken;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"_Yes", "sv", "_Yes"},         // free: kept
      {"_Save", "sv", "S_ave"},       // the next letter
      {"_S\u00ed", "sv", "S\u00ed"},  // nothing else a key types: no mnemonic
      {"S_ee", "e", "_See"},          // none after it: from the start
      {"_Do__it", "d", "D_o__it"},    // escaped underscores stay literal
      {"__x", "x", "__x"},            // no mnemonic to move
      {"_\u00d1u", "s", "\u00d1_u"},  // on a character no single key types
  };
  for (const auto& c : cases) EXPECT_EQ(mnemonic_clear_of(c.label, c.taken), c.expected) << c.label;
  // The key is reported in lower case, the form in which the taken keys are listed, and a doubled
  // underscore is a literal one and marks nothing.
  EXPECT_EQ(mnemonic_key("S_ave"), 'a');
  EXPECT_EQ(mnemonic_key("Do__it"), std::nullopt);
  EXPECT_EQ(mnemonic_key("S_\u00ed"), '\0');
}

TEST_F(SavePngTest, RouterUsesTheInstalledDialog) {
  auto target = dir() / "routed.png";
  // Installs the scripted dialog for the whole host, so the command takes the full way from JSON
  // arguments to a written file. The file lands where the dialog answered, as the suggested name
  // carries no folder.
  set_save_dialog(dialog_answering(target.string()));
  fw::Json bytes = fw::Json::array();
  for (auto b : kPng) bytes.push_back(b);
  auto reply = dispatch("save_png_image_file", {{"defaultFilename", "routed.png"}, {"pngBytes", bytes}});
  ASSERT_TRUE(reply->ok) << reply->value.dump();
  EXPECT_EQ(reply->value, true);
  EXPECT_TRUE(std::filesystem::exists(target));
}

}  // namespace
}  // namespace quillory::testing
