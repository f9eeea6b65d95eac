/*
 * Checks the shortcut parser by its results, then the shortcut component against a running X
 * server. The parser tests compare canonical text, ids and exact error messages. The X11 tests
 * send keys with xdotool, turn the GLib main loop until the handler has put the expected events in
 * `seen`, and compare that list; a second X connection plays another application that holds a
 * grab. main limits GDK to X11 before GTK opens its display, and the fixture skips its tests when
 * no display is there.
 */
#include "framework/components/global_shortcut.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <thread>

#include "framework/testing/fake_app.h"
#include "framework/testing/support.h"
#include "framework/x11.h"

namespace fw {
namespace {

using namespace std::chrono_literals;
using testing::FakeApp;

// Canonical text has to be a fixed point: " alt + s " gives "alt+s", which parses to an equal
// shortcut again. Modifiers come out in a fixed order, so "shift+alt+1" becomes "alt+shift+1", and
// the last plus of "alt++" is read as the key itself, spelled "plus".
TEST(ShortcutParse, AcceptsTheUsualSpellings) {
  struct Case {
    const char* text;
    const char* canonical;
  } cases[] = {
      {"alt+v", "alt+v"},
      {"Alt+V", "alt+v"},
      {" alt + s ", "alt+s"},
      {"<Alt>v", "alt+v"},
      {"CommandOrControl+Shift+F1", "ctrl+shift+f1"},
      {"ctrl+space", "ctrl+space"},
      {"super+Return", "super+return"},
      {"alt++", "alt+plus"},
      {"shift+alt+1", "alt+shift+1"},
  };
  for (const auto& c : cases) {
    auto s = parse_shortcut(c.text);
    ASSERT_TRUE(s) << c.text << ": " << s.error();
    EXPECT_EQ(s.value().to_string(), c.canonical) << c.text;
    auto again = parse_shortcut(s.value().to_string());
    ASSERT_TRUE(again) << c.canonical;
    EXPECT_EQ(again.value(), s.value()) << c.canonical;
  }
  // Ids follow the parsed value and not the spelling.
  EXPECT_EQ(parse_shortcut("alt+v").value().id(), parse_shortcut("ALT+v").value().id());
  EXPECT_NE(parse_shortcut("alt+v").value().id(), parse_shortcut("alt+s").value().id());
}

// "alt+shift" lacks a key because its last part is a modifier. "alt++v" is refused although
// "alt++" is accepted: here the empty part is followed by another key.
TEST(ShortcutParse, RefusesMalformedText) {
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"", "it is empty"},
      {"alt+", "the key is missing"},
      {"alt+shift", "the key is missing"},
      {"hyper+v", "unknown modifier \"hyper\""},
      {"alt+nosuchkey", "unknown key \"nosuchkey\""},
      {"alt++v", "a part is empty"},
  };
  for (const auto& c : cases) {
    auto s = parse_shortcut(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error(), std::string("Invalid shortcut \"") + c.text + "\": " + c.reason);
  }
}

// ---- against a real X server -------------------------------------------------

struct Seen {
  std::string shortcut;
  ShortcutState state;
  bool operator==(const Seen&) const = default;
};

class GlobalShortcutX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves `component` null. googletest then omits the test body but still calls
    // TearDown, which copes with that.
    if (!testing::require_display(gdk_display_get_default() != nullptr)) GTEST_SKIP() << "no display";
    component = std::make_unique<GlobalShortcut>([this](App&, const Shortcut& s, ShortcutState state) {
      // `seen` has no lock, so the handler has to run on the thread that reads it.
      EXPECT_EQ(std::this_thread::get_id(), main_thread);
      seen.push_back({s.to_string(), state});
    });
    component->setup(app);
  }
  void TearDown() override {
    // `seen` is declared after `component` and would be destroyed before it, while the handler
    // still refers to it; the reset avoids that.
    component.reset();
    if (other) XCloseDisplay(other);
  }

  // Waits for xdotool to exit, so the keys have been sent before the caller pumps. A failed ASSERT
  // leaves this helper but not the calling test.
  void key(const std::string& keys) {
    std::string cmd = "xdotool key " + keys;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // Runs the main loop until `n` events arrived or a generous margin passed.
  void pump_until(std::size_t n, std::chrono::milliseconds limit = 3000ms) {
    // Reaching the limit is no failure here; the caller's comparison of `seen` shows what is
    // lacking.
    auto end = std::chrono::steady_clock::now() + limit;
    while (seen.size() < n && std::chrono::steady_clock::now() < end) {
      // FALSE keeps each iteration from blocking, so the deadline is still checked. Draining all
      // that is ready can leave more than `n` events in `seen`, which the callers' exact
      // comparisons then catch.
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  // Another X client grabbing Mod1+<key> on the root window; false when the
  // server refused it.
  bool grab_elsewhere(const char* keysym) {
    // A separate connection is needed because X refuses a grab only when a different client holds
    // the same combination.
    other = XOpenDisplay(nullptr);
    if (!other) return false;
    // Xlib takes a plain function pointer, so the handler cannot capture and reports through a
    // static, cleared for each call.
    static int error = 0;
    error = 0;
    auto previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
      error = e->error_code;
      return 0;
    });
    KeyCode kc = XKeysymToKeycode(other, XStringToKeysym(keysym));
    XGrabKey(other, kc, Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    // XGrabKey only queues a request. XSync waits for the server, so a refusal has reached the
    // handler before the previous one is put back and `error` is read.
    XSync(other, False);
    XSetErrorHandler(previous);
    return error == 0;
  }

  FakeApp app;
  std::unique_ptr<GlobalShortcut> component;
  std::vector<Seen> seen;
  Display* other = nullptr;
  std::thread::id main_thread = std::this_thread::get_id();
};

TEST_F(GlobalShortcutX11, DeliversPressAndRelease) {
  ASSERT_TRUE(component->register_shortcut("alt+v"));
  // Asked in another spelling, so the lookup has to go by the parsed shortcut.
  EXPECT_TRUE(component->is_registered("Alt+V"));
  key("alt+v");
  pump_until(2);
  EXPECT_EQ(seen, (std::vector<Seen>{{"alt+v", ShortcutState::Pressed}, {"alt+v", ShortcutState::Released}}));
}

TEST_F(GlobalShortcutX11, RefusesADuplicateAndKeepsTheFirst) {
  ASSERT_TRUE(component->register_shortcut("alt+v"));
  EXPECT_EQ(component->register_shortcut("Alt+V"), "Shortcut \"alt+v\" is already registered");
  key("alt+v");
  pump_until(2);
  // One press and one release: the first registration still delivers, and does so once.
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(GlobalShortcutX11, AGrabHeldByAnotherClientIsNotRegistered) {
  ASSERT_TRUE(grab_elsewhere("s"));
  EXPECT_EQ(component->register_shortcut("alt+s"), "Shortcut \"alt+s\" is already in use by another application");
  EXPECT_FALSE(component->is_registered("alt+s"));
  // The other shortcut is unaffected and delivers.
  ASSERT_TRUE(component->register_shortcut("alt+v"));
  key("alt+v");
  pump_until(2);
  EXPECT_EQ(seen.size(), 2u);
  // Once the other client lets go, it can be registered.
  XCloseDisplay(other);
  // Cleared so that TearDown does not close the connection a second time.
  other = nullptr;
  // A Status holding text is a failure, so the loop is entered at least once.
  Status result = "not tried";
  for (auto end = std::chrono::steady_clock::now() + 3s; !result && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);  // the server drops the grab when it sees the close
    result = component->register_shortcut("alt+s");
  }
  EXPECT_TRUE(result);
}

TEST_F(GlobalShortcutX11, WorksWithCapsLockAndNumLockOn) {
  ASSERT_TRUE(component->register_shortcut("alt+v"));
  // An active lock adds its own modifier bit to key events, and an X grab matches modifiers
  // exactly, so a grab for Alt alone would miss the key.
  for (const char* lock : {"Caps_Lock", "Num_Lock"}) {
    seen.clear();
    key(lock);
    key("alt+v");
    // The second press switches the lock back, so it does not carry over into the next round.
    key(lock);
    pump_until(2);
    EXPECT_EQ(seen, (std::vector<Seen>{{"alt+v", ShortcutState::Pressed}, {"alt+v", ShortcutState::Released}})) << lock;
  }
}

TEST_F(GlobalShortcutX11, UnregisteredKeysAreReleasedToOthers) {
  ASSERT_TRUE(component->register_shortcut("alt+v"));
  ASSERT_TRUE(component->unregister_shortcut("alt+v"));
  EXPECT_EQ(component->unregister_shortcut("alt+v"), "Shortcut \"alt+v\" is not registered");
  ASSERT_TRUE(grab_elsewhere("v"));  // refused while our grab is still there
  EXPECT_EQ(component->register_shortcut("alt+v"), "Shortcut \"alt+v\" is already in use by another application");
}

TEST_F(GlobalShortcutX11, CommandsAnswerThePage) {
  auto call = [&](const std::string& cmd, Json args) {
    // The reply callback writes to this local by reference, so the command has to answer before
    // dispatch returns. Without an answer the pair stays {false, null}.
    std::pair<bool, Json> out{false, nullptr};
    auto inv = std::make_shared<Invocation>("plugin:global-shortcut|" + cmd, std::move(args), "main", "app://localhost",
                                            [&](bool ok, Json v) {
                                              out = {ok, std::move(v)};
                                            });
    EXPECT_TRUE(component->commands().dispatch(app, cmd, inv));
    return out;
  };
  EXPECT_EQ(call("register", {{"shortcut", "alt+v"}}), std::pair(true, Json(nullptr)));
  EXPECT_EQ(call("is_registered", {{"shortcut", "alt+v"}}), std::pair(true, Json(true)));
  EXPECT_FALSE(call("register", {{"shortcut", "alt+v"}}).first);
  EXPECT_EQ(call("register_all", {{"shortcuts", {"alt+1", "alt+2"}}}), std::pair(true, Json(nullptr)));
  EXPECT_FALSE(call("register_all", {{"shortcuts", "alt+3"}}).first);
  EXPECT_EQ(call("unregister_all", Json::object()), std::pair(true, Json(nullptr)));
  EXPECT_EQ(call("is_registered", {{"shortcut", "alt+1"}}), std::pair(true, Json(false)));
  EXPECT_FALSE(call("register", Json::object()).first);
}

}  // namespace
}  // namespace fw

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Has to come before gtk_init_check, which opens the display; GDK could otherwise choose a
  // backend other than X11.
  gdk_set_allowed_backends("x11");
  // Unlike gtk_init, this returns when no display can be opened, so the parser tests still run.
  gtk_init_check(&argc, &argv);
  return RUN_ALL_TESTS();
}
