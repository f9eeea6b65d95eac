/*
 * Tests global shortcuts: registration, debouncing, the mapping from key combinations to actions,
 * and the refusal of both once native setup is closed. The fixture installs a fake clock and a
 * registrar that notes each accelerator and refuses those listed in refused. Presses go straight
 * to handle_global_shortcut(), and the outcome is read from the fake window, the capture counter
 * and the captured log lines.
 */
#include <gtest/gtest.h>

#include "app/commands.h"
#include "app/host_clock.h"
#include "app/shortcuts.h"
#include "common/native_setup.h"
#include "host_fakes.h"

namespace quillory::testing {
namespace {

using namespace std::chrono_literals;

// Takes the value without checking, so it is meant for texts that are known to parse.
fw::Shortcut shortcut(const std::string& text) { return fw::parse_shortcut(text).value(); }

class ShortcutsTest : public ::testing::Test {
 protected:
  // The reset has to come first, since it clears the clock and the registrar that are installed
  // next.
  void SetUp() override {
    reset_host_state();
    set_host_clock(&clock);
    set_shortcut_registrar([this](fw::App&, const std::string& accelerator) -> fw::Status {
      asked.push_back(accelerator);
      if (auto it = refused.find(accelerator); it != refused.end()) return it->second;
      return fw::ok_status();
    });
  }
  // The host still holds the address of clock and a registrar that captured this; both must go
  // before the fixture's members are destroyed.
  void TearDown() override { reset_host_state(); }

  void close_native_setup() {
    std::lock_guard lock(NATIVE_SETUP_LOCK);
    NATIVE_SETUP_CLOSED = true;
  }

  HostApp app;
  FakeClock clock;
  std::vector<std::string> asked;
  std::map<std::string, std::string> refused;
  LogCapture logs{kHostLoggers};
};

TEST_F(ShortcutsTest, RegistrationReportsEachShortcutInWireOrder) {
  // One refused shortcut does not fail the command: the reply is still ok and reports registered
  // per shortcut.
  refused["alt+s"] = "Shortcut \"alt+s\" is held by another client";
  auto call = make_call("register_global_shortcuts");
  ASSERT_TRUE(dispatch_command(app, call.call));
  ASSERT_TRUE(call.reply->ok);
  EXPECT_EQ(
      call.reply->value.dump(),
      R"({"showHide":{"shortcut":"alt+v","registered":true},"captureSelection":{"shortcut":"alt+s","registered":false}})");
  EXPECT_EQ(asked, (std::vector<std::string>{"alt+v", "alt+s"}));
  EXPECT_TRUE(logs.contains(
      "error|[SHORTCUT] Failed to register alt+s (selection capture): Shortcut \"alt+s\" is held by another client"));
  EXPECT_TRUE(
      logs.contains("warning|[SHORTCUT] Global shortcut registration completed with unavailable shortcuts: "
                    "show_hide=true, capture_selection=false"));
}

TEST_F(ShortcutsTest, CleanRegistrationLogsNoSummaryWarning) {
  auto status = register_global_shortcuts(app);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status.value().show_hide.registered);
  EXPECT_TRUE(status.value().capture_selection.registered);
  EXPECT_EQ(logs.count("unavailable shortcuts"), 0);
}

TEST_F(ShortcutsTest, ClosedNativeSetupRefusesRegistrationAndPresses) {
  close_native_setup();
  auto status = register_global_shortcuts(app);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Native setup is closed during application shutdown");
  // The refusal comes before the registrar is reached, so nothing was asked of it.
  EXPECT_TRUE(asked.empty());

  handle_global_shortcut(app, shortcut("alt+v"), fw::ShortcutState::Pressed);
  EXPECT_TRUE(app.main_window->ops.empty());
  EXPECT_TRUE(logs.contains("debug|[SHORTCUT] Ignoring shortcut during application shutdown"));
}

// 150 ms after the first trigger is too soon, yet 300 ms is accepted, although only 150 ms have
// passed since the refused one. Were refused triggers counted, holding a key down could block the
// action for good.
TEST_F(ShortcutsTest, DebounceCountsFromTheLastAcceptedTrigger) {
  ShortcutDebounceRecord record;
  const auto start = clock.now();
  std::vector<bool> accepted;
  for (auto at : {0ms, 150ms, 300ms}) {
    // Turns offsets from the start into steps from the current time: 0, then 150, then another 150
    // ms. The cast is needed because the clock's own unit may be finer than milliseconds.
    clock.advance(std::chrono::duration_cast<std::chrono::milliseconds>(start + at - clock.now()));
    accepted.push_back(should_process_shortcut_trigger(record, "SHORTCUT"));
  }
  EXPECT_EQ(accepted, (std::vector<bool>{true, false, true}));
  EXPECT_TRUE(logs.contains("debug|[SHORTCUT] Ignoring rapid trigger (150ms since last)"));
}

TEST_F(ShortcutsTest, TheTwoActionsDebounceIndependently) {
  handle_global_shortcut(app, shortcut("alt+v"), fw::ShortcutState::Pressed);
  // 50 ms would be refused if both actions shared one record, as even 150 ms is too soon for a
  // single action.
  clock.advance(50ms);
  handle_global_shortcut(app, shortcut("alt+s"), fw::ShortcutState::Pressed);
  EXPECT_TRUE(app.main_window->visible);
  EXPECT_TRUE(logs.contains("debug|[SELECTION_CAPTURE] Dispatching native selection copy without showing app"));
  EXPECT_EQ(selection_captures_started(), 1);
  EXPECT_EQ(logs.count("Ignoring rapid trigger"), 0);
}

TEST_F(ShortcutsTest, AltVPressesToggleReleasesAndOtherKeysDoNothing) {
  auto& window = *app.main_window;
  handle_global_shortcut(app, shortcut("alt+v"), fw::ShortcutState::Pressed);
  EXPECT_TRUE(window.visible);
  // Emptied so that the next check sees only what the release caused.
  window.ops.clear();
  handle_global_shortcut(app, shortcut("alt+v"), fw::ShortcutState::Released);
  EXPECT_TRUE(window.ops.empty());
  EXPECT_TRUE(logs.contains("debug|[SHORTCUT] Ignoring key release"));
  EXPECT_TRUE(logs.contains("debug|[SHORTCUT] \u26a1 Global shortcut triggered: alt+v (Released)"));

  // One second gets past both the debounce and the time in which the window counts as recently
  // activated, so this press hides it.
  clock.advance(1s);
  handle_global_shortcut(app, shortcut("alt+v"), fw::ShortcutState::Pressed);
  EXPECT_FALSE(window.visible);

  window.ops.clear();
  // The same letter with another modifier must not match.
  handle_global_shortcut(app, shortcut("ctrl+v"), fw::ShortcutState::Pressed);
  EXPECT_TRUE(window.ops.empty());
  EXPECT_TRUE(logs.contains("debug|[SHORTCUT] Ignoring unrecognized shortcut: ctrl+v"));
}

// The window is already visible, but it was shown only 100 ms ago by other code, so the press
// shows it again where it would otherwise hide it.
TEST_F(ShortcutsTest, APressSoonAfterAnotherShowStillShows) {
  ASSERT_TRUE(show_main_window(app, "APP", false));
  clock.advance(100ms);
  handle_global_shortcut(app, shortcut("alt+v"), fw::ShortcutState::Pressed);
  EXPECT_TRUE(app.main_window->visible);
  EXPECT_TRUE(logs.contains("debug|[WINDOW] Showing window (minimized=false, hidden=false, recently_activated=true)"));
}

TEST_F(ShortcutsTest, ActionMapping) {
  EXPECT_EQ(shortcut_action_for_os(shortcut("alt+v")), ShortcutAction::ShowHide);
  EXPECT_EQ(shortcut_action_for_os(shortcut("Alt+V")), ShortcutAction::ShowHide);
  EXPECT_EQ(shortcut_action_for_os(shortcut("alt+s")), ShortcutAction::CaptureSelection);
  // Modifiers must match exactly: one too many or one too few gives no action.
  EXPECT_EQ(shortcut_action_for_os(shortcut("alt+shift+v")), std::nullopt);
  EXPECT_EQ(shortcut_action_for_os(shortcut("v")), std::nullopt);
}

TEST_F(ShortcutsTest, MissingWindowOnShowHideIsLogged) {
  // Without a window the press ends in a log line, not in a null dereference.
  app.main_window.reset();
  handle_global_shortcut(app, shortcut("alt+v"), fw::ShortcutState::Pressed);
  EXPECT_TRUE(logs.contains("error|[SHORTCUT] Failed to get main window"));
}

}  // namespace
}  // namespace quillory::testing
