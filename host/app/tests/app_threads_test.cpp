// Threads that use the App end before it does: the exit wakes their waits and
// joins them, so destroying the App afterwards touches nothing still running.
#include <gtest/gtest.h>

#include <atomic>

#include "app/paste_commands.h"
#include "app/tray/tray.h"
#include "app/window_controller.h"
#include "clipboard/clipboard_poller.h"
#include "common/app_threads.h"
#include "common/native_setup.h"
#include "host_fakes.h"

namespace quillory::testing {
namespace {

// Window operations whose hide check runs on a real app thread and never
// sees the window unmapped, so only a stop ends it before its 2 s limit.
class ThreadedWindowOps : public FakeWindowOps {
 public:
  fw::Status start_thread(const std::string& name, std::function<void()> body) override {
    thread_names.push_back(name);
    return app_threads().start(name, std::move(body));
  }
};

class AppThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_host_state();  // the steady clock: a stop must wake a real wait
    ops->probe = [] { return HiddenProbe{HiddenProbe::Kind::Visible, {}}; };
    set_window_ops(ops);
    app->main_window->visible = true;
  }
  void TearDown() override {
    app_threads().stop_and_join();
    app_threads().reopen();
    reset_host_state();
  }

  // What `run` does after the main loop, then the App goes.
  void exit_app() {
    app_threads().stop_and_join();
    app.reset();
  }

  std::unique_ptr<HostApp> app = std::make_unique<HostApp>();
  std::shared_ptr<ThreadedWindowOps> ops = std::make_shared<ThreadedWindowOps>();
  LogCapture logs{kHostLoggers};
};

TEST_F(AppThreadsTest, HideCheckStopsAtTheExit) {
  ASSERT_TRUE(hide_app(*app));
  ASSERT_EQ(ops->thread_names, std::vector<std::string>{"quillory-hide-check"});
  exit_app();
  EXPECT_TRUE(
      logs.contains("error|[APP_HIDE_BG] Hide verification failed: [APP_HIDE_BG] The application is shutting down"));
  EXPECT_EQ(app_threads().running(), 0u);
}

TEST_F(AppThreadsTest, PasteThreadStopsAtTheExitAndReportsItLast) {
  auto* fake = app.get();
  ASSERT_TRUE(hide_and_paste(*app));
  app_threads().stop_and_join();
  ASSERT_EQ(fake->emitted().size(), 1u);
  EXPECT_EQ(fake->emitted()[0].event, "paste-error");
  EXPECT_EQ(fake->emitted()[0].payload, "[HIDE_AND_PASTE] The application is shutting down");
  app.reset();
}

TEST_F(AppThreadsTest, TrayFeedbackClearStopsAtTheExit) {
  auto tray = std::make_shared<FakeTrayBackend>();
  set_tray_backend(tray);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  set_tray_thread_starter([finished](const std::string& name, std::function<void()> body) {
    return app_threads().start(name, [finished, body] {
      body();
      finished->store(true);
    });
  });
  ASSERT_TRUE(setup_tray_icon(*app));
  ASSERT_TRUE(show_selection_capture_feedback(*app));
  exit_app();
  EXPECT_TRUE(finished->load());
  // The check mark is not cleared through an App on its way out.
  EXPECT_EQ(tray->pictures, std::vector<TrayPicture>{TrayPicture::Tick});
}

TEST_F(AppThreadsTest, ClipboardPollerStopsAtTheExit) {
  CLIPBOARD_POLLING_STARTED.store(false);
  ASSERT_TRUE(start_clipboard_polling(*app));
  exit_app();
  EXPECT_TRUE(logs.contains("info|[CLIPBOARD_POLLER] Polling stopped"));
  CLIPBOARD_POLLING_STARTED.store(false);
}

TEST_F(AppThreadsTest, NothingStartsOnceTheExitHasBegun) {
  app_threads().stop_and_join();
  EXPECT_EQ(app_threads().start("late", [] {}), std::optional<std::string>("the application is shutting down"));
  ASSERT_TRUE(hide_app(*app));  // the hide itself still happens
  EXPECT_FALSE(app->main_window->visible);
  EXPECT_TRUE(logs.contains("error|[APP_HIDE_BG] Failed to start hide verification: the application is shutting down"));
}

}  // namespace
}  // namespace quillory::testing
