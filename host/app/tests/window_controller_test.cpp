/*
 * Drives the main window's show, hide, toggle, focus and close handling against a fake window and
 * a fake clock, so no display and no real waiting are needed. The fixture resets the host's global
 * state around each test and installs its clock and window operations, which the code under test
 * then picks up. Tests set failures or a probe on the fakes, call one entry point, and compare the
 * recorded window operations, sleeps, log lines and emitted events. Background work is held in a
 * list until a test runs it, which lets a test look at the state before and after the hide check.
 */
#include <gtest/gtest.h>

#include "app/host_clock.h"
#include "app/run.h"
#include "app/window_controller.h"
#include "common/native_setup.h"
#include "host_fakes.h"

namespace quillory::testing {
namespace {

using namespace std::chrono_literals;
using Ops = std::vector<std::string>;

// Several tests build a fresh window for each table row but share the app, clock, ops and log
// capture, so anything left in those by one row is visible to the next.
class WindowControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_host_state();
    set_host_clock(&clock);
    set_window_ops(ops);
  }
  // The host got a plain pointer to the clock member. TearDown runs before members are destroyed,
  // so the reset happens while that clock still exists.
  void TearDown() override { reset_host_state(); }

  // Dereferences whatever window the app holds now, so it must not be called after the window was
  // reset, and a reference kept from before a replacement does not follow the new window.
  FakeWindow& window() { return *app.main_window; }

  HostApp app;
  FakeClock clock;
  std::shared_ptr<FakeWindowOps> ops = std::make_shared<FakeWindowOps>();
  LogCapture logs{kHostLoggers};
};

// Unminimize is the one step whose failure is logged and passed over. A failure in any later step
// ends the sequence with an error, and the show is not recorded as an activation.
TEST_F(WindowControllerTest, ShowSequenceStopsOnlyAtShowFocusOrAlwaysOnTop) {
  struct Case {
    // Names the operation to fail, spelled as the fake records it, argument included. Empty means
    // that nothing fails.
    std::string failing;
    fw::Status result;
    Ops ops;
    bool stamped;
  };
  const std::vector<Case> cases = {
      {"", fw::ok_status(), {"unminimize", "show", "set_focus", "set_always_on_top(true)"}, true},
      {"unminimize", fw::ok_status(), {"unminimize", "show", "set_focus", "set_always_on_top(true)"}, true},
      {"show", "Failed to show window: boom", {"unminimize", "show"}, false},
      {"set_focus", "Failed to focus window: boom", {"unminimize", "show", "set_focus"}, false},
      {"set_always_on_top(true)",
       "Failed to set always_on_top: boom",
       {"unminimize", "show", "set_focus", "set_always_on_top(true)"},
       false},
  };
  for (const auto& c : cases) {
    // The clock does not move between rows, so without this reset a completed show in an earlier
    // row would still count as recent and the toggle below would not hide.
    reset_window_activation();
    // A new window starts with an empty operation list, which the exact comparison below relies
    // on.
    app.main_window = main_window_for(app);
    if (!c.failing.empty()) window().failures[c.failing] = "boom";
    EXPECT_EQ(show_main_window(app, "APP", false), c.result) << c.failing;
    EXPECT_EQ(window().ops, c.ops) << c.failing;

    // A completed show makes an immediate toggle show again; otherwise it hides.
    window().failures.clear();
    // Rows that fail at the show step leave the window hidden. Forcing it visible makes the
    // activation stamp the only thing that decides the toggle.
    window().visible = true;
    window().ops.clear();
    handle_window_visibility(app, window());
    const bool hid = std::find(window().ops.begin(), window().ops.end(), "hide") != window().ops.end();
    EXPECT_EQ(hid, !c.stamped) << c.failing;
  }
  EXPECT_TRUE(logs.contains("error|[APP] Failed to unminimize window; continuing with show sequence: boom"));
  EXPECT_TRUE(logs.contains("error|[APP] Failed to focus window: boom"));
}

TEST_F(WindowControllerTest, OnlyTheStartupShowRestoresStateAndItsFailureDoesNotStopTheShow) {
  EXPECT_TRUE(show_main_window(app, "APP", false));
  // The plain show left no trace in the window operations, so the single restore call expected
  // further down can only come from the startup show.
  EXPECT_TRUE(ops->calls.empty());

  ops->restore_failure = "no file";
  EXPECT_TRUE(show_main_window(app, "STARTUP", true));
  EXPECT_EQ(ops->calls, Ops{"restore_state"});
  EXPECT_TRUE(window().visible);
  EXPECT_TRUE(
      logs.contains("debug|[STARTUP] Restoring window state with flags: SIZE | POSITION | MAXIMIZED | VISIBLE | "
                    "DECORATIONS | FULLSCREEN"));
  EXPECT_TRUE(logs.contains(
      "error|[STARTUP] Failed to restore window state before showing; continuing with show sequence: no file"));
}

TEST_F(WindowControllerTest, NoMainWindowFailsEveryOperation) {
  app.main_window.reset();
  const std::string text = "Failed to get main window";
  EXPECT_EQ(show_main_window(app, "APP", false), text);
  EXPECT_EQ(hide_app(app), text);
  EXPECT_EQ(set_stay_on_top(app, false), text);
  EXPECT_EQ(hide_app_for_focus_restore(app, "HIDE_AND_PASTE"), text);
  EXPECT_EQ(hide_window_for_focus_change(app), text);
  // The failed attempt to switch it off above must leave the preference as it was, which is on
  // after a reset.
  EXPECT_TRUE(should_stay_on_top());
}

// A toggle hides only a window that is visible, not minimized and not shown within the last 150
// ms. The 149 ms and 150 ms rows pin that boundary: at exactly 150 ms the window hides again.
TEST_F(WindowControllerTest, ToggleRules) {
  struct Case {
    std::string name;
    bool visible, minimized;
    std::optional<std::chrono::milliseconds> shown_ago;  // none: never shown
    // A query that fails counts as the answer "no": an unknown visibility leads to a show, and an
    // unknown minimized state does not prevent the hide.
    std::string failing_query;
    bool hides;
  };
  const std::vector<Case> cases = {
      {"hidden", false, false, std::nullopt, "", false},
      {"visible, never shown", true, false, std::nullopt, "", true},
      {"visible, shown 149 ms ago", true, false, 149ms, "", false},
      {"visible, shown 150 ms ago", true, false, 150ms, "", true},
      {"minimized but visible", true, true, 10s, "", false},
      {"visibility query fails", true, false, 10s, "is_visible", false},
      {"minimized query fails", true, false, 10s, "is_minimized", true},
  };
  for (const auto& c : cases) {
    reset_window_activation();
    app.main_window = main_window_for(app);
    if (c.shown_ago) {
      // A real show sets the activation time, and advancing the clock afterwards makes it exactly
      // as old as the row asks.
      ASSERT_TRUE(show_main_window(app, "APP", false));
      clock.advance(*c.shown_ago);
    }
    // Set after the show above, because showing changes the window's state itself.
    window().visible = c.visible;
    window().minimized = c.minimized;
    if (!c.failing_query.empty()) window().failures[c.failing_query] = "query failed";
    window().ops.clear();
    ops->calls.clear();

    handle_window_visibility(app, window());
    if (c.hides) {
      EXPECT_EQ(window().ops, (Ops{"set_always_on_top(false)", "hide"})) << c.name;
      EXPECT_EQ(ops->calls, Ops{"save_state"}) << c.name;
    } else {
      EXPECT_EQ(window().ops, (Ops{"unminimize", "show", "set_focus", "set_always_on_top(true)"})) << c.name;
      EXPECT_TRUE(ops->calls.empty()) << c.name;
    }
  }
  EXPECT_TRUE(logs.contains("debug|[WINDOW] Showing window (minimized=false, hidden=false, recently_activated=true)"));
}

// The window was never shown through the host here, so the toggle takes the hide path. Both side
// steps fail and are logged, and the hide still happens.
TEST_F(WindowControllerTest, ToggleHideGoesOnWhenSavingOrClearingAlwaysOnTopFails) {
  window().visible = true;
  ops->save_failure = "disk full";
  window().failures["set_always_on_top(false)"] = "no WM";
  handle_window_visibility(app, window());
  EXPECT_FALSE(window().visible);
  EXPECT_TRUE(logs.contains("error|[WINDOW_STATE] Failed to save window state before hiding: disk full"));
  EXPECT_TRUE(logs.contains("error|[WINDOW] Failed to set always_on_top to false: no WM"));
  EXPECT_TRUE(logs.contains("debug|[WINDOW] Window hidden via window.hide()"));
}

TEST_F(WindowControllerTest, GatedToggleDoesNothingOnceNativeSetupIsClosed) {
  window().visible = true;
  {
    // The flag is written under the lock that goes with it.
    std::lock_guard lock(NATIVE_SETUP_LOCK);
    NATIVE_SETUP_CLOSED = true;
  }
  handle_window_visibility_if_native_open(app, window());
  EXPECT_TRUE(window().ops.empty());
  // An exact count shows that the toggle behind the gate logged nothing of its own.
  EXPECT_EQ(logs.lines().size(), 1u);
  EXPECT_TRUE(logs.contains("debug|[WINDOW] Ignoring visibility action during application shutdown"));
}

TEST_F(WindowControllerTest, HideCheckWaitsOnAGrowingLadderAndTimesOutAfterTwoSeconds) {
  window().visible = true;
  EXPECT_EQ(wait_for_window_hidden(app, "HIDE_AND_PASTE"),
            "[HIDE_AND_PASTE] Window did not become hidden within 2000ms");
  // Each wait is 1.5 times the last, cut to whole milliseconds and capped at 100: 15 gives 22, 33
  // gives 49, and 73 would give 109 but becomes 100. The first six add up to 202 ms. Seventeen
  // full steps reach only 1902 ms, so an eighteenth is needed and the wait ends at 2002 ms.
  std::vector<std::chrono::milliseconds> expected = {10ms, 15ms, 22ms, 33ms, 49ms, 73ms};
  expected.resize(expected.size() + 18, 100ms);  // 202 ms, then steps of 100 ms until 2 s have passed
  EXPECT_EQ(clock.sleeps(), expected);
  EXPECT_TRUE(logs.contains("warning|[HIDE_AND_PASTE] Window did not become hidden within 2000ms"));
}

// A sleep comes before the first check, and a further 80 ms follows once the window is found
// hidden. The logged time leaves out those 80 ms: 10 + 15 + 22 gives 47 ms for the third check.
TEST_F(WindowControllerTest, HideCheckSucceedsAfterTheSettleTime) {
  struct Case {
    const char* name;
    int hidden_after_checks;
    std::vector<std::chrono::milliseconds> sleeps;
    std::string confirmed;
  };
  const std::vector<Case> cases = {
      {"hidden at the first check", 1, {10ms, 80ms}, "debug|[APP_HIDE_BG] Window confirmed hidden after 10ms"},
      {"hidden at the third check",
       3,
       {10ms, 15ms, 22ms, 80ms},
       "debug|[APP_HIDE_BG] Window confirmed hidden after 47ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.clear_sleeps();
    int checks = 0;
    // The probe refers to this round's counter, so each round installs its own.
    ops->probe = [&] {
      return HiddenProbe{++checks >= c.hidden_after_checks ? HiddenProbe::Kind::Hidden : HiddenProbe::Kind::Visible,
                         {}};
    };
    EXPECT_TRUE(wait_for_window_hidden(app, "APP_HIDE_BG"));
    EXPECT_EQ(clock.sleeps(), c.sleeps);
    // Log lines pile up over the rows, so the rows need different times in their texts to be told
    // apart.
    EXPECT_TRUE(logs.contains(c.confirmed));
  }
}

// A failed query is treated like a window that is still visible, while a missing window ends the
// wait at once, hence exactly three checks.
TEST_F(WindowControllerTest, HideCheckKeepsWaitingAfterAFailedQueryAndStopsWhenTheWindowIsGone) {
  int checks = 0;
  ops->probe = [&] {
    ++checks;
    if (checks == 1) return HiddenProbe{HiddenProbe::Kind::Error, "display gone"};
    if (checks == 2) return HiddenProbe{HiddenProbe::Kind::Visible, {}};
    return HiddenProbe{HiddenProbe::Kind::Gone, {}};
  };
  EXPECT_EQ(wait_for_window_hidden(app, "HIDE_AND_PASTE"),
            "[HIDE_AND_PASTE] Main window disappeared before its hidden state could be verified");
  EXPECT_EQ(checks, 3);
  EXPECT_TRUE(logs.contains("error|[HIDE_AND_PASTE] Error checking visibility: display gone"));
  EXPECT_TRUE(
      logs.contains("warning|[HIDE_AND_PASTE] Main window disappeared before its hidden state could be verified"));
}

TEST_F(WindowControllerTest, RealProbeFollowsTheMappedStateAndNoticesADestroyedWindow) {
  ops->probe = nullptr;  // the real probe, on the (fake) main thread
  window().visible = true;
  // The window goes away during the second sleep, so the first check still finds it visible and
  // the second finds it gone.
  clock.on_sleep = [&](std::chrono::milliseconds) {
    if (clock.sleeps().size() == 2) app.main_window.reset();
  };
  EXPECT_EQ(wait_for_window_hidden(app, "APP_HIDE_BG"),
            "[APP_HIDE_BG] Main window disappeared before its hidden state could be verified");
  EXPECT_EQ(clock.sleeps().size(), 2u);
}

// Hiding has two parts: the window calls happen before the return, and the check that leads to the
// event runs on a thread, which the fake only queues.
TEST_F(WindowControllerTest, HideAppReturnsAtOnceAndSignalsOnlyAVerifiedHide) {
  window().visible = true;
  window().always_on_top = true;
  EXPECT_TRUE(hide_app(app));
  EXPECT_EQ(window().ops, (Ops{"set_always_on_top(false)", "hide"}));
  EXPECT_TRUE(ops->calls.empty());  // no state saved
  EXPECT_TRUE(app.emitted().empty());
  ASSERT_EQ(ops->threads.size(), 1u);

  ops->run_threads();
  EXPECT_EQ(app.emitted_names(), std::vector<std::string>{"window-hidden"});
  EXPECT_TRUE(logs.contains("debug|[APP_HIDE_BG] window-hidden event emitted successfully"));

  // A window that never unmaps: no event, one error line.
  app.clear_emitted();
  // This probe reports visible although the fake window is hidden, which forces the check into its
  // timeout.
  ops->probe = [] { return HiddenProbe{HiddenProbe::Kind::Visible, {}}; };
  EXPECT_TRUE(hide_app(app));
  ops->run_threads();
  EXPECT_TRUE(app.emitted().empty());
  EXPECT_TRUE(logs.contains(
      "error|[APP_HIDE_BG] Hide verification failed: [APP_HIDE_BG] Window did not become hidden within 2000ms"));
}

// Failing to clear always-on-top does not stop the hide, so the error returned is the one from the
// hide itself.
TEST_F(WindowControllerTest, HideAppFailures) {
  window().failures["set_always_on_top(false)"] = "ignored";
  window().failures["hide"] = "no";
  EXPECT_EQ(hide_app(app), "Failed to hide window: no");
  // Nothing was hidden, so there is nothing to verify and no thread is requested.
  EXPECT_TRUE(ops->threads.empty());

  // The hide happened; a check thread that cannot start loses only the event.
  window().failures.clear();
  ops->thread_failure = "no threads";
  EXPECT_TRUE(hide_app(app));
  EXPECT_FALSE(window().visible);
}

// Losing focus hides the window only when staying on top is off and no window of our own took the
// focus. Gaining focus applies the stored preference again, whether on or off.
TEST_F(WindowControllerTest, FocusEvents) {
  struct Case {
    std::string name;
    bool stay, focused, own_window;
    Ops ops;
  };
  // The hide on lost focus is a lone "hide": unlike the toggle, it does not clear always-on-top
  // first.
  const std::vector<Case> cases = {
      {"lost, stay off", false, false, false, {"hide"}},
      {"lost, stay on", true, false, false, {}},
      {"lost to our own dialog, stay off", false, false, true, {}},
      {"gained, stay on", true, true, false, {"set_always_on_top(true)"}},
      {"gained, stay off", false, true, false, {"set_always_on_top(false)"}},
  };
  for (const auto& c : cases) {
    app.main_window = main_window_for(app);
    window().visible = true;
    set_stay_on_top_preference(c.stay);
    ops->own_window_focused = c.own_window;
    fw::WindowEvent event{fw::WindowEvent::Kind::Focused};
    event.focused = c.focused;
    handle_window_event(window(), event);
    EXPECT_EQ(window().ops, c.ops) << c.name;
  }
  EXPECT_TRUE(logs.contains("debug|[WINDOW_BLUR] Window hidden via window.hide() for focus restoration"));
  EXPECT_TRUE(logs.contains("debug|[WINDOW_EVENT] Applied always_on_top=false on focus"));
}

// The window is asked first and the preference stored after it agrees, so the two do not drift
// apart when the call fails.
TEST_F(WindowControllerTest, StayOnTopPreferenceChangesOnlyWhenTheWindowAccepts) {
  window().failures["set_always_on_top(false)"] = "no WM";
  EXPECT_EQ(set_stay_on_top(app, false), "Failed to set always_on_top: no WM");
  EXPECT_TRUE(should_stay_on_top());

  window().failures.clear();
  EXPECT_TRUE(set_stay_on_top(app, false));
  EXPECT_FALSE(should_stay_on_top());
  EXPECT_FALSE(window().always_on_top);
}

TEST_F(WindowControllerTest, CloseIsHeldWithStateSavedUntilTheExitIsAuthorised) {
  fw::WindowEvent close{fw::WindowEvent::Kind::CloseRequested};
  handle_window_event(window(), close);
  EXPECT_TRUE(close.prevented);
  EXPECT_EQ(ops->calls, Ops{"save_state"});
  EXPECT_EQ(app.emitted_names(), std::vector<std::string>{kRequestAppExitEvent});

  // From here on a close request goes through: it is not prevented, and the event count stays at
  // one because no second exit request is sent.
  APP_EXIT_AUTHORIZED.store(true);
  fw::WindowEvent later{fw::WindowEvent::Kind::CloseRequested};
  handle_window_event(window(), later);
  EXPECT_FALSE(later.prevented);
  EXPECT_EQ(app.emitted().size(), 1u);
}

}  // namespace
}  // namespace quillory::testing
