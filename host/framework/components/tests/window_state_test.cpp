/*
 * Tests how window geometry and state are clamped to monitors, saved to a JSON file and restored.
 * Most tests swap the real window operations for a fake that holds a snapshot per window label and
 * logs each change, so they assert on the exact sequence of calls. A simulated process run is one
 * call to the fixture's start helper; a second run reads what the first one saved, because both
 * share the same temporary directory. The last test drives the GTK operations on a real window and
 * needs a display.
 */
#include "framework/components/window_state.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <fstream>

#include "framework/testing/fake_app.h"
#include "framework/testing/support.h"

namespace fw {
namespace {

using testing::FakeApp;
using testing::FakeWindow;
using testing::TempDir;

TEST(WindowStateClamp, KeepsVisibleWindowsAndPullsOthersBack) {
  const std::vector<Rect> one = {{0, 0, 1920, 1040}};
  // The second area spans x from 1920 to 3200, directly right of the first. A window 800 wide at x
  // = 9000 therefore ends at 3200 - 800 = 2400. The straddling one covers 1800 to 2600, 120 pixels
  // on the first area and 680 on the second, so it moves right to 1920.
  const std::vector<Rect> two = {{0, 0, 1920, 1040}, {1920, 0, 1280, 1024}};
  struct Case {
    const char* name;
    // A window that fits is only moved: x = 1500 becomes 1920 - 800 = 1120, and y = 1000 becomes
    // 1040 - 600 = 440. One larger than the area is also shrunk to it. With no areas the input
    // comes back unchanged.
    Rect in;
    std::vector<Rect> areas;
    Rect out;
  } cases[] = {
      {"inside", {100, 100, 800, 600}, one, {100, 100, 800, 600}},
      {"no monitors", {5000, 5000, 800, 600}, {}, {5000, 5000, 800, 600}},
      {"off the right edge", {1500, 100, 800, 600}, one, {1120, 100, 800, 600}},
      {"above and left", {-300, -50, 800, 600}, one, {0, 0, 800, 600}},
      {"far away: nearest monitor", {9000, 200, 800, 600}, two, {2400, 200, 800, 600}},
      {"monitor unplugged", {2000, 100, 800, 600}, one, {1120, 100, 800, 600}},
      {"on the second monitor", {2000, 100, 800, 600}, two, {2000, 100, 800, 600}},
      {"straddling: the bigger share wins", {1800, 100, 800, 600}, two, {1920, 100, 800, 600}},
      {"bigger than the work area", {0, 0, 2500, 1200}, one, {0, 0, 1920, 1040}},
      {"below the taskbar", {100, 1000, 800, 600}, one, {100, 440, 800, 600}},
  };
  for (const auto& c : cases) EXPECT_EQ(clamp_to_monitors(c.in, c.areas), c.out) << c.name;
}

TEST(WindowStateFlags, NamesTheBits) {
  EXPECT_EQ(state_flag_names(kStateAll), "SIZE | POSITION | MAXIMIZED | VISIBLE | DECORATIONS | FULLSCREEN");
  EXPECT_EQ(state_flag_names(kStatePosition | kStateFullscreen), "POSITION | FULLSCREEN");
  EXPECT_EQ(state_flag_names(0), "");
}

// Keeps one snapshot per window and records what was applied.
class FakeOps : public WindowStateOps {
 public:
  // Keyed by window label. The setters write here too, so a later read sees what a restore
  // applied.
  std::map<std::string, WindowSnapshot> now;
  // Holds setter calls only, in order; reads leave no entry.
  std::vector<std::string> calls;
  std::vector<Rect> areas = {{0, 0, 1920, 1040}};
  // While set, both kinds of read fail with this text.
  std::optional<std::string> fail_read;

  bool display_answers = true;

  Result<WindowSnapshot> read(Window& w) override {
    // ADD_FAILURE marks the test failed but does not stop it, so the snapshot is still returned
    // and the caller runs on.
    if (!display_answers) ADD_FAILURE() << "asked a display that does not answer";
    return read_known(w);
  }
  Result<WindowSnapshot> read_known(Window& w) override {
    if (fail_read) return Result<WindowSnapshot>::fail(*fail_read);
    return now[w.label()];
  }
  Status set_size(Window& w, int width, int height) override {
    calls.push_back("size " + std::to_string(width) + "x" + std::to_string(height));
    now[w.label()].width = width, now[w.label()].height = height;
    return ok_status();
  }
  Status set_position(Window& w, int x, int y) override {
    calls.push_back("position " + std::to_string(x) + "," + std::to_string(y));
    now[w.label()].x = x, now[w.label()].y = y;
    return ok_status();
  }
  Status set_maximized(Window& w, bool on) override { return flag(w, "maximized", on, &WindowSnapshot::maximized); }
  Status set_fullscreen(Window& w, bool on) override { return flag(w, "fullscreen", on, &WindowSnapshot::fullscreen); }
  Status set_decorated(Window& w, bool on) override { return flag(w, "decorated", on, &WindowSnapshot::decorated); }
  Status set_visible(Window& w, bool on) override { return flag(w, "visible", on, &WindowSnapshot::visible); }
  std::vector<Rect> work_areas() override { return areas; }

 private:
  // The member pointer selects which bool of the snapshot to change, so the four on/off setters
  // share one body.
  Status flag(Window& w, const char* name, bool on, bool WindowSnapshot::*field) {
    calls.push_back(std::string(name) + (on ? " on" : " off"));
    now[w.label()].*field = on;
    return ok_status();
  }
};

class WindowStateTest : public ::testing::Test {
 protected:
  WindowStateTest() { app.dir = tmp.path(); }

  // A component as one process run would have it; `ops` outlives it.
  std::unique_ptr<WindowState> start(FakeOps*& ops) {
    auto owned = std::make_unique<FakeOps>();
    // Ownership moves into the component through the options, so the caller's pointer is only
    // borrowed and must not be used after that component is destroyed.
    ops = owned.get();
    // This must be in place before on_window_created, which restores the saved state and can
    // compare it with this snapshot. The order is x, y, width, height, maximized, visible,
    // decorated, fullscreen.
    ops->now["main"] = {100, 120, 700, 500, false, true, false, false};
    WindowStateOptions o;
    o.ops = std::move(owned);
    auto c = std::make_unique<WindowState>(std::move(o));
    c->setup(app);
    app.windows["main"] = &main;
    c->on_window_created(app, main);
    return c;
  }
  std::filesystem::path file() const { return tmp.path() / "config/.window-state.json"; }

  // Members are destroyed in reverse order, so the window goes before the app it refers to, and
  // the directory goes last.
  TempDir tmp;
  FakeApp app;
  FakeWindow main{app, "main"};
};

TEST_F(WindowStateTest, RoundTripRestoresAtCreationWithoutShowing) {
  FakeOps* ops;
  auto first = start(ops);
  EXPECT_TRUE(ops->calls.empty());  // nothing saved yet
  ops->now["main"] = {300, 200, 900, 640, false, false, false, false};
  ASSERT_TRUE(first->save_window_state());
  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  // The file must be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = start(ops);
  // The saved record says hidden while the new snapshot says visible, yet no "visible off"
  // appears: restoring at creation leaves visibility alone.
  EXPECT_EQ(ops->calls, (std::vector<std::string>{"size 900x640", "position 300,200"}));
  ops->calls.clear();
  ops->now["main"].visible = true;
  // An explicit restore also brings visibility back.
  ASSERT_TRUE(second->restore_state(main, kStateAll));
  // Size and position are applied again although they already match, whereas on/off states that
  // match, such as maximized, produce no call.
  EXPECT_EQ(ops->calls, (std::vector<std::string>{"size 900x640", "position 300,200", "visible off"}));
}

TEST_F(WindowStateTest, MaximizedWindowsKeepTheirNormalGeometry) {
  FakeOps* ops;
  auto first = start(ops);
  WindowEvent moved{WindowEvent::Kind::Moved};
  ops->now["main"] = {40, 50, 800, 600, false, true, false, false};
  // The event arrives while the window is not maximized, which lets the component remember 40,50
  // 800x600 as the normal geometry. The later save sees 1920x1040 but must not store it as such.
  first->on_window_event(app, main, moved);
  ops->now["main"] = {0, 0, 1920, 1040, true, true, false, false};
  ASSERT_TRUE(first->save_window_state());
  auto rec = first->saved("main");
  ASSERT_TRUE(rec);
  EXPECT_EQ((Rect{rec->x, rec->y, rec->width, rec->height}), (Rect{40, 50, 800, 600}));
  EXPECT_TRUE(rec->maximized);

  auto second = start(ops);
  // Normal geometry is applied first and maximizing comes last.
  EXPECT_EQ(ops->calls, (std::vector<std::string>{"size 800x600", "position 40,50", "maximized on"}));
}

TEST_F(WindowStateTest, SavingSomeFlagsKeepsTheOthers) {
  FakeOps* ops;
  auto c = start(ops);
  ASSERT_TRUE(c->save_window_state());
  ops->now["main"] = {10, 10, 1000, 900, false, false, true, false};
  ASSERT_TRUE(c->save_window_state(kStatePosition));
  auto rec = c->saved("main");
  // Only the position comes from the second save; 700x500 stays from the first, as do visible and
  // decorated below.
  EXPECT_EQ((Rect{rec->x, rec->y, rec->width, rec->height}), (Rect{10, 10, 700, 500}));
  EXPECT_TRUE(rec->visible);
  EXPECT_FALSE(rec->decorated);
}

TEST_F(WindowStateTest, ARestoredPositionLandsOnAMonitor) {
  std::filesystem::create_directories(file().parent_path());
  // Written before start, so the component finds it as a leftover from an earlier run.
  std::ofstream(file()) << R"({"main":{"width":800,"height":600,"x":4000,"y":-900,"maximized":false,)"
                           R"("visible":true,"decorated":false,"fullscreen":false}})";
  FakeOps* ops;
  auto c = start(ops);
  // Against the single 1920x1040 area, x = 4000 becomes 1920 - 800 = 1120 and y = -900 becomes 0.
  // The on/off values equal the fake's initial ones, so nothing else is called.
  EXPECT_EQ(ops->calls, (std::vector<std::string>{"size 800x600", "position 1120,0"}));
}

TEST_F(WindowStateTest, CorruptFilesAreIgnoredAndReplaced) {
  std::filesystem::create_directories(file().parent_path());
  // The inputs cover text that does not parse, a top level that is not an object, a record with a
  // wrongly typed width, and a complete record whose width is zero.
  for (
      const char* text :
      {"{not json", "[1,2]", R"({"main":{"width":"800"}})",
       R"({"main":{"width":0,"height":600,"x":0,"y":0,"maximized":false,"visible":true,"decorated":false,"fullscreen":false}})"}) {
    std::ofstream(file()) << text;
    FakeOps* ops;
    auto c = start(ops);
    EXPECT_TRUE(ops->calls.empty()) << text;
    EXPECT_FALSE(c->saved("main")) << text;
    ASSERT_TRUE(c->save_window_state());
    auto back = Json::parse(std::ifstream(file()));
    // 700 is the width of the fake's initial snapshot, so the save replaced the bad content.
    EXPECT_EQ(back["main"]["width"], 700) << text;
  }
  // One bad record does not cost the good one.
  std::ofstream(file()) << R"({"other":7,"main":{"width":640,"height":480,"x":1,"y":2,"maximized":false,)"
                           R"("visible":true,"decorated":true,"fullscreen":false}})";
  FakeOps* ops;
  auto c = start(ops);
  // The fake starts undecorated, hence the extra "decorated on".
  EXPECT_EQ(ops->calls, (std::vector<std::string>{"size 640x480", "position 1,2", "decorated on"}));
}

TEST_F(WindowStateTest, ExitSavesEvenAWindowAlreadyGone) {
  FakeOps* ops;
  auto c = start(ops);
  ops->now["main"] = {5, 6, 710, 520, false, true, false, false};
  WindowEvent resized{WindowEvent::Kind::Resized};
  c->on_window_event(app, main, resized);
  // Drops the window from the app before the exit event, so the saved values can only come from
  // what the resize event recorded.
  app.windows.clear();
  RunEvent exit{RunEvent::Kind::Exit};
  c->on_run_event(app, exit);
  auto back = Json::parse(std::ifstream(file()));
  EXPECT_EQ(back["main"]["width"], 710);
  EXPECT_EQ(back["main"]["x"], 5);
}

// A frozen display would hold the exit for good: the exit asks it nothing,
// and saves the position last seen with what the toolkit knows of the rest.
TEST_F(WindowStateTest, ExitAsksTheDisplayNothing) {
  FakeOps* ops;
  auto c = start(ops);
  ops->now["main"] = {5, 6, 710, 520, false, true, false, false};
  WindowEvent moved{WindowEvent::Kind::Moved};
  c->on_window_event(app, main, moved);
  // Changes the snapshot without sending an event. The exit must keep the position 5,6 from the
  // last event but take size and visibility from read_known, giving 640 and hidden.
  ops->now["main"] = {900, 900, 640, 480, false, false, false, false};
  ops->display_answers = false;
  RunEvent exit{RunEvent::Kind::Exit};
  c->on_run_event(app, exit);
  auto back = Json::parse(std::ifstream(file()));
  EXPECT_EQ(back["main"]["x"], 5);
  EXPECT_EQ(back["main"]["y"], 6);
  EXPECT_EQ(back["main"]["width"], 640);
  EXPECT_EQ(back["main"]["visible"], false);
}

TEST_F(WindowStateTest, FailuresAreReported) {
  FakeOps* ops;
  auto c = start(ops);
  ASSERT_TRUE(c->save_window_state());
  ops->fail_read = "gone";
  EXPECT_EQ(c->save_window_state(), "gone");
  EXPECT_EQ(c->restore_state(main), "gone");
  // Removal comes before the permission change because deleting a file needs write access to its
  // directory. The next save then has to create the file in a directory that refuses it.
  std::filesystem::remove(file());
  std::filesystem::permissions(file().parent_path(),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  ops->fail_read.reset();
  // Root bypasses permission bits, so the save would succeed there and the check is skipped.
  if (geteuid() != 0) EXPECT_FALSE(c->save_window_state());
  // Gives write access back so the temporary directory can be cleaned up.
  std::filesystem::permissions(file().parent_path(), std::filesystem::perms::owner_all);
}

TEST_F(WindowStateTest, CommandsAnswerThePage) {
  FakeOps* ops;
  auto c = start(ops);
  auto call = [&](const std::string& cmd, Json args) {
    // The reply callback fills this by reference and the helper returns right after dispatch, so
    // these commands must answer before dispatch returns.
    std::pair<bool, Json> out{false, nullptr};
    auto inv =
        std::make_shared<Invocation>("plugin:window-state|" + cmd, std::move(args), "main", "", [&](bool ok, Json v) {
          out = {ok, std::move(v)};
        });
    EXPECT_TRUE(c->commands().dispatch(app, cmd, inv));
    return out;
  };
  EXPECT_EQ(call("filename", Json::object()), std::pair(true, Json(".window-state.json")));
  EXPECT_EQ(call("save_window_state", {{"flags", 63}}), std::pair(true, Json(nullptr)));
  EXPECT_TRUE(std::filesystem::exists(file()));
  EXPECT_EQ(call("restore_state", {{"label", "main"}, {"flags", 63}}), std::pair(true, Json(nullptr)));
  EXPECT_EQ(call("restore_state", {{"label", "nope"}, {"flags", 63}}), std::pair(false, Json("Window nope not found")));
  // Leaving out the label is rejected; the error text is not pinned down.
  EXPECT_FALSE(call("restore_state", {{"flags", 63}}).first);
}

// The GTK side on a real, never-shown window: a hidden start must hand back
// the restored geometry, not GTK's defaults, when it is saved again.
TEST(WindowStateX11, HiddenWindowKeepsRestoredGeometry) {
  if (!testing::require_display(gdk_display_get_default() != nullptr)) GTEST_SKIP() << "no display";
  FakeApp app;
  GtkWidget* gtk = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // Differs from the 900x700 set below, so a read that reported the default size would fail the
  // comparison.
  gtk_window_set_default_size(GTK_WINDOW(gtk), 640, 480);
  FakeWindow w(app, "main", GTK_WINDOW(gtk));
  auto ops = make_gtk_window_state_ops();
  ASSERT_TRUE(ops->set_size(w, 900, 700));
  ASSERT_TRUE(ops->set_position(w, 210, 130));
  auto s = ops->read(w);
  ASSERT_TRUE(s);
  EXPECT_EQ((Rect{s.value().x, s.value().y, s.value().width, s.value().height}), (Rect{210, 130, 900, 700}));
  EXPECT_FALSE(s.value().visible);
  EXPECT_FALSE(ops->work_areas().empty());
  // GTK keeps its own reference to a toplevel window, so it lives until destroyed explicitly.
  gtk_widget_destroy(gtk);
}

}  // namespace
}  // namespace fw
