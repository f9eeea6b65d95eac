/*
 * Checks that the host does not quit until the page has had a chance to save its work. An exit
 * request, a window close or a tray quit sets a pending flag, emits "request-app-exit" and arms a
 * deadline; the page collects the flag with take_pending_app_exit and ends the process through the
 * exit_app command. That command authorises the exit, after which exit and close events pass
 * unhindered. Further tests cover the choice of folder for unsaved copies and two switches that
 * work only in automation builds.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "app/commands.h"
#include "app/component_calls.h"
#include "app/run.h"
#include "app/window_controller.h"
#include "common/native_setup.h"
#include "host_fakes.h"

namespace quillory::testing {
namespace {

// The flag is shared by the whole process and guarded by NATIVE_SETUP_LOCK, so it is written only
// with the lock held.
void set_native_setup_closed(bool closed) {
  std::lock_guard lock(NATIVE_SETUP_LOCK);
  NATIVE_SETUP_CLOSED = closed;
}

class ExitFlowTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_host_state(); }
  void TearDown() override {
    // TearDown also runs after a failed assertion, so a test that closed native setup cannot leave
    // it closed for the next one.
    set_native_setup_closed(false);
    reset_host_state();
  }

  // The handler records its verdict in the event it is given; returning that event lets a test
  // read prevented afterwards.
  fw::RunEvent exit_requested() {
    fw::RunEvent event{fw::RunEvent::Kind::ExitRequested};
    handle_run_event(app, event);
    return event;
  }

  // Enters through the window rather than the app, yet the request to the page is still seen among
  // the app's events.
  fw::WindowEvent close_requested() {
    fw::WindowEvent event{fw::WindowEvent::Kind::CloseRequested};
    handle_window_event(*app.main_window, event);
    return event;
  }

  std::size_t exit_requests_emitted() const {
    auto names = app.emitted_names();
    return std::count(names.begin(), names.end(), "request-app-exit");
  }

  HostApp app;
  LogCapture logs{kHostLoggers};
};

TEST_F(ExitFlowTest, UnauthorisedExitRequestIsHeldAndAsksThePage) {
  auto event = exit_requested();
  EXPECT_TRUE(event.prevented);
  EXPECT_EQ(exit_requests_emitted(), 1u);
  EXPECT_TRUE(app.emitted()[0].payload.is_null());
  EXPECT_TRUE(logs.contains("info|[APP] Exit requested - waiting for durable renderer shutdown"));
  // Taking the flag also clears it, so the page finds one request once and the second call returns
  // false.
  EXPECT_TRUE(take_pending_app_exit());
  EXPECT_FALSE(take_pending_app_exit());
}

TEST_F(ExitFlowTest, EachCloseBeforeThePageAnswersEmitsAgainAndKeepsTheWindow) {
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(close_requested().prevented);
  // Three closes give three events, in case the page missed an earlier one, but they share a
  // single pending flag, so one take settles them.
  EXPECT_EQ(exit_requests_emitted(), 3u);
  EXPECT_TRUE(app.exit_codes.empty());
  EXPECT_EQ(logs.count("[WINDOW_EVENT] Close requested - waiting for durable renderer shutdown"), 3);
  EXPECT_TRUE(take_pending_app_exit());
  EXPECT_FALSE(take_pending_app_exit());
}

TEST_F(ExitFlowTest, ExitAppAuthorisesAndLetsExitAndCloseThrough) {
  auto call = make_call("exit_app");
  ASSERT_TRUE(dispatch_command(app, call.call));
  // The reply must be sent exactly once, even though the command is also ending the application.
  ASSERT_EQ(call.reply->count, 1);
  EXPECT_TRUE(call.reply->ok);
  EXPECT_EQ(app.exit_codes, std::vector<int>{0});
  EXPECT_TRUE(logs.contains("info|[APP] exit_app command invoked - exiting application"));

  // Authorisation is not used up by the first event: the exit request and the close after it both
  // pass, and the page is not asked again.
  EXPECT_FALSE(exit_requested().prevented);
  EXPECT_FALSE(close_requested().prevented);
  EXPECT_EQ(exit_requests_emitted(), 0u);
  EXPECT_TRUE(logs.contains("info|[APP] Authorized exit requested - allowing application to exit"));
  EXPECT_TRUE(logs.contains("info|[WINDOW_EVENT] Authorized close requested - allowing application exit"));
}

// Whichever road a quit takes, a page that never answers does not keep the
// process: each road arms the host's own deadline.
TEST_F(ExitFlowTest, EveryQuitRoadBoundsTheWaitForThePage) {
  // None of these roads authorises the exit, so they can run one after another on the same app
  // without changing each other's outcome.
  const std::vector<std::pair<std::string, std::function<void()>>> roads = {
      {"exit request", [&] { exit_requested(); }},
      {"window close", [&] { close_requested(); }},
      {"tray quit",
       [&] {
         auto call = make_call("tray_quit_app");
         dispatch_command(app, call.call);
       }},
  };
  for (const auto& [name, quit] : roads) {
    // Emptied so that the first entry read below was armed by this road and not by the one before.
    // The fatal assertion guards that access when nothing was armed.
    app.exit_deadlines.clear();
    quit();
    ASSERT_FALSE(app.exit_deadlines.empty()) << name;
    EXPECT_EQ(app.exit_deadlines[0].deadline, kExitAnswerDeadline) << name;
    EXPECT_EQ(app.exit_deadlines[0].code, 0) << name;
    EXPECT_NE(app.exit_deadlines[0].why.find("did not finish its durable shutdown"), std::string::npos) << name;
  }
}

TEST_F(ExitFlowTest, OtherRunAndWindowEventsAreIgnored) {
  fw::RunEvent ready{fw::RunEvent::Kind::Ready};
  handle_run_event(app, ready);
  fw::RunEvent exit{fw::RunEvent::Kind::Exit};
  handle_run_event(app, exit);
  fw::WindowEvent moved{fw::WindowEvent::Kind::Moved};
  handle_window_event(*app.main_window, moved);
  // Ready, Exit and Moved need no answer from the page, so they neither emit a request nor get
  // held back.
  EXPECT_TRUE(app.emitted().empty());
  EXPECT_FALSE(ready.prevented || exit.prevented || moved.prevented);
}

TEST_F(ExitFlowTest, TrayQuitAsksThePageAndIsNeverRefused) {
  auto call = make_call("tray_quit_app");
  ASSERT_TRUE(dispatch_command(app, call.call));
  EXPECT_TRUE(call.reply->ok);
  EXPECT_TRUE(logs.contains("info|[TRAY] Quit app triggered - requesting durable renderer shutdown"));

  // With native setup closed, a tray quit changes only its log message. It must still ask the
  // page, or a first attempt that stalled could not be retried; hence two requests in total and no
  // exit code.
  set_native_setup_closed(true);
  EXPECT_TRUE(tray_quit_app(app));
  EXPECT_TRUE(logs.contains("info|[TRAY] Retrying durable renderer shutdown after native quiescence began"));
  EXPECT_EQ(exit_requests_emitted(), 2u);
  EXPECT_TRUE(app.exit_codes.empty());
}

TEST_F(ExitFlowTest, EmitFailureIsReportedAndTheRequestStaysPending) {
  // Stays set for the rest of the test, so the direct call, the tray command and the exit request
  // all meet the same failure.
  app.emit_failure = "web view gone";
  auto status = request_renderer_exit(app);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Failed to request durable app exit: web view gone");
  // The flag outlives the failed event, so a page that later calls take_pending_app_exit still
  // learns of the request.
  EXPECT_TRUE(PENDING_APP_EXIT_REQUEST.load());

  auto tray = make_call("tray_quit_app");
  dispatch_command(app, tray.call);
  EXPECT_EQ(tray.reply->value, "Failed to request durable app exit: web view gone");

  // Exit is held even though the page could not be told. The message below carries its prefix
  // twice because the event handler adds its own to an error that already has one.
  EXPECT_TRUE(exit_requested().prevented);
  EXPECT_TRUE(logs.contains(
      "error|[SENTRY] [APP] Failed to request durable app exit: Failed to request durable app exit: web view gone"));
  EXPECT_TRUE(take_pending_app_exit());
}

// The folder the page names for the copy is the first that takes a write:
// beside the store while it can, else the state folder.
TEST_F(ExitFlowTest, TheCopyFolderIsTheFirstThatTakesAWrite) {
  auto beside = unsaved_copy_folder(app);
  ASSERT_TRUE(beside) << beside.error();
  EXPECT_EQ(beside.value(), app.data_dir().string());
  // The folder has to go first, as a regular file cannot be created at a path that a directory
  // occupies.
  std::filesystem::remove_all(app.data_dir());
  // A file where the folder would be refuses every write, also root's.
  { std::ofstream(app.data_dir()) << "x"; }
  auto state = unsaved_copy_folder(app);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state.value(), app.log_dir().parent_path().string());
  // Writability is tested by creating a file, and that probe must not be left behind in the folder
  // offered to the user.
  EXPECT_FALSE(std::filesystem::exists(app.log_dir().parent_path() / ".unsaved-copy-probe"));
  // Removes the blocking file so that the path is free to become a folder again.
  std::filesystem::remove(app.data_dir());
}

TEST(AutomationFlagTest, OnlyTestBuildsHonourIt) {
  std::vector<std::string> args = {"/usr/bin/quillory", "--automation"};
#ifdef QUILLORY_AUTOMATION
  EXPECT_TRUE(automation_requested(args));
#else
  EXPECT_FALSE(automation_requested(args));
#endif
  // Holds in both kinds of build: the flag must match in full and in case, so neither
  // "--Automation" nor a form with "=1" counts.
  EXPECT_FALSE(automation_requested({"/usr/bin/quillory", "--Automation", "--automation=1"}));
}

TEST(AutomationFlagTest, OnlyTestBuildsTrustTheStandInCertificate) {
  ::setenv(kTestBackendCertificateEnv, "/tmp/standin/backend-cert.pem", 1);
  // Read while the variable is set and kept in a local, so the variable can be unset before any
  // assertion is able to leave the test early.
  const auto trusted = test_trusted_certificates();
  ::unsetenv(kTestBackendCertificateEnv);
#ifdef QUILLORY_AUTOMATION
  ASSERT_EQ(trusted.size(), 1u);
  EXPECT_EQ(trusted[0].host, "127.0.0.1");
  EXPECT_EQ(trusted[0].pem_path, "/tmp/standin/backend-cert.pem");
  // With the variable gone the list is empty again, which shows that the environment is read on
  // each call and not remembered.
  EXPECT_TRUE(test_trusted_certificates().empty());
#else
  EXPECT_TRUE(trusted.empty());
#endif
}

}  // namespace
}  // namespace quillory::testing
