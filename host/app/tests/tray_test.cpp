/*
 * Tests the tray from its embedded picture through menu building and relabelling to clicks,
 * selection feedback and startup. The fixture installs a fake backend, a fake clock and a thread
 * starter that only stores the bodies, so a test plays each delayed clear by calling threads[n]
 * itself. Clicks are made by calling the handler that the tray passed to the backend. Later tests
 * replace the inline main thread with a queued one, to check what happens when a clear and a new
 * capture cross.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <fstream>

#include "app/app_setup.h"
#include "app/host_clock.h"
#include "app/run.h"
#include "app/tray/tray.h"
#include "app/tray/tray_icon_png.h"
#include "common/native_setup.h"
#include "host_fakes.h"

namespace quillory::testing {
namespace {

using namespace std::chrono_literals;

class TrayTest : public ::testing::Test {
 protected:
  // The reset installs a backend whose icon step fails and drops the clock and thread starter, so
  // it must run before the fixture puts in its own.
  void SetUp() override {
    reset_host_state();
    set_tray_backend(tray);
    set_host_clock(&clock);
    set_tray_thread_starter([this](const std::string& name, std::function<void()> body) -> fw::Status {
      thread_names.push_back(name);
      // Bodies keep the order in which they were started, so threads[0] belongs to the first
      // feedback.
      threads.push_back(std::move(body));
      return fw::ok_status();
    });
    // Building the tray stores its items and icon in this state, which the later calls look up by
    // type.
    app.manage(std::make_shared<TrayMenuState>());
  }
  void TearDown() override { reset_host_state(); }

  // Needs both items to exist: item() gives null for an id that was never created, and this
  // dereferences it.
  std::pair<std::string, std::string> labels() const {
    return {tray->item("show_hide")->label, tray->item("quit")->label};
  }

  HostApp app;
  FakeClock clock;
  std::shared_ptr<FakeTrayBackend> tray = std::make_shared<FakeTrayBackend>();
  std::vector<std::string> thread_names;
  std::vector<std::function<void()>> threads;
  LogCapture logs{kHostLoggers};
};

TEST_F(TrayTest, BuiltInIconIsA22PixelRgbaPng) {
  // Pins the size of the embedded data, so replacing the icon means updating this number as well.
  EXPECT_EQ(kTrayIconPng.size(), 222u);
  auto image = decode_tray_icon();
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image.value().width, 22);
  EXPECT_EQ(image.value().height, 22);
  EXPECT_TRUE(image.value().has_alpha);
}

// The picture a stored selection shows: the same icon, its lower right corner
// under a green check mark badge, the rest untouched.
TEST_F(TrayTest, TickPictureIsTheIconWithACheckMarkBadge) {
  auto image = decode_tray_icon();
  ASSERT_TRUE(image) << image.error();
  auto pixels = [](const std::vector<std::uint8_t>& png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    EXPECT_TRUE(gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr));
    // Closing tells the loader that the data is complete; it also reports a truncated picture as a
    // failure.
    EXPECT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
    GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader);
    EXPECT_NE(pb, nullptr);
    struct Px {
      int w, h, stride, channels;
      std::vector<std::uint8_t> data;
      std::array<int, 4> at(int x, int y) const {
        // Rows can be padded, so the offset uses the stride, not width times channels. A picture
        // without an alpha channel reads as fully opaque.
        const std::uint8_t* p = data.data() + y * stride + x * channels;
        return {p[0], p[1], p[2], channels == 4 ? p[3] : 255};
      }
    } px{gdk_pixbuf_get_width(pb),
         gdk_pixbuf_get_height(pb),
         gdk_pixbuf_get_rowstride(pb),
         gdk_pixbuf_get_n_channels(pb),
         {}};
    const std::uint8_t* d = gdk_pixbuf_get_pixels(pb);
    // The last row of a pixbuf may come without padding, so it is counted by its pixels alone. For
    // 22 x 22 with 4 channels and a stride of 88 that gives 88 * 21 + 88 = 1936 bytes; a full last
    // stride could read past the end.
    px.data.assign(d, d + static_cast<std::size_t>(px.stride) * (px.h - 1) + px.w * px.channels);
    // The loader owns the pixbuf, so the pixels had to be copied before this.
    g_object_unref(loader);
    return px;
  };
  const auto normal = pixels(image.value().png);
  const auto tick = pixels(image.value().tick_png);
  // The loops below read both pictures at the same coordinates, so the sizes must agree before
  // they start.
  ASSERT_EQ(tick.w, normal.w);
  ASSERT_EQ(tick.h, normal.h);
  int green = 0, white = 0;
  // Covers the lower right quarter: for 22 pixels, x and y run from 11 to 21.
  for (int y = normal.h / 2; y < normal.h; ++y) {
    for (int x = normal.w / 2; x < normal.w; ++x) {
      const auto p = tick.at(x, y);
      // Ranges are used in place of exact colours, and only opaque pixels count, because smoothed
      // edges blend the badge with what lies around it.
      if (p[3] == 255 && p[1] > 120 && p[0] < 90 && p[2] < 110) ++green;
      if (p[3] == 255 && p[0] > 230 && p[1] > 230 && p[2] > 230) ++white;
    }
  }
  EXPECT_GT(green, 20) << "a green disc in the lower right corner";
  EXPECT_GT(white, 3) << "a white check on it";
  // Outside the badge: the same picture (colour compared where it is not fully transparent).
  int changed = 0;
  for (int y = 0; y < normal.h; ++y) {
    for (int x = 0; x < normal.w; ++x) {
      // With 22 pixels the limit is 5, so what gets compared is rows 0 to 4 and columns 0 to 4.
      if (y >= normal.h / 4 && x >= normal.w / 4) continue;  // where the badge may reach
      const auto a = tick.at(x, y), b = normal.at(x, y);
      // Alpha must be equal, while red and green may differ by 1 to allow for rounding. The colour
      // of a fully transparent pixel cannot be seen and is ignored.
      if (a[3] != b[3] || (b[3] > 0 && (std::abs(a[0] - b[0]) > 1 || std::abs(a[1] - b[1]) > 1))) ++changed;
    }
  }
  EXPECT_EQ(changed, 0) << "the top rows (the clip) and the left side are untouched";
}

TEST_F(TrayTest, BuildsTheMenuInTheCurrentLanguage) {
  // Set before the build because the labels are chosen while the items are created.
  set_current_language(AppLanguage::Pt);
  ASSERT_TRUE(setup_tray_icon(app));
  EXPECT_EQ(tray->menu_order, (std::vector<std::string>{"show_hide", "quit"}));
  EXPECT_EQ(labels(), (std::pair<std::string, std::string>{"Mostrar/Ocultar", "Sair"}));
  EXPECT_EQ(tray->tooltip, "Quillory");
  EXPECT_EQ(tray->image.width, 22);
  EXPECT_TRUE(logs.contains("info|[TRAY] Tray icon created"));
  auto state = app.try_state<TrayMenuState>();
  EXPECT_NE(state->icon, nullptr);
}

// Items reach the state only once both have been created: a failure on "quit" leaves show_hide
// null too, while a failure in a later step keeps the items. The icon stays null in all four
// cases.
TEST_F(TrayTest, EachBuildStepFailsWithItsOwnText) {
  struct Case {
    std::string step;
    std::string text;
    bool items_stored;
  };
  const std::vector<Case> cases = {
      {"create_item:show_hide", "Failed to create show/hide tray menu item: x", false},
      {"create_item:quit", "Failed to create quit tray menu item: x", false},
      {"build_menu", "Failed to build tray menu: x", true},
      {"create_icon", "Failed to create tray icon: x", true},
  };
  for (const auto& c : cases) {
    // Each case gets its own app and backend, so items stored by one case cannot pass for the
    // result of the next.
    HostApp fresh;
    fresh.manage(std::make_shared<TrayMenuState>());
    auto backend = std::make_shared<FakeTrayBackend>();
    backend->step_failures[c.step] = "x";
    set_tray_backend(backend);
    EXPECT_EQ(setup_tray_icon(fresh), c.text);
    auto state = fresh.try_state<TrayMenuState>();
    EXPECT_EQ(state->show_hide != nullptr, c.items_stored) << c.step;
    EXPECT_EQ(state->icon, nullptr) << c.step;
  }
}

// Codes are matched exactly and in lower case. "ES", "pt-BR", an empty code and the unsupported
// "fr" all succeed and select English.
TEST_F(TrayTest, RelabelTable) {
  struct Case {
    std::string code;
    std::pair<std::string, std::string> labels;
    AppLanguage language;
  };
  const std::vector<Case> cases = {
      {"es", {"Mostrar/Ocultar", "Salir"}, AppLanguage::Es}, {"pt", {"Mostrar/Ocultar", "Sair"}, AppLanguage::Pt},
      {"en", {"Show/Hide", "Quit"}, AppLanguage::En},        {"ES", {"Show/Hide", "Quit"}, AppLanguage::En},
      {"pt-BR", {"Show/Hide", "Quit"}, AppLanguage::En},     {"", {"Show/Hide", "Quit"}, AppLanguage::En},
      {"fr", {"Show/Hide", "Quit"}, AppLanguage::En},
  };
  for (const auto& c : cases) {
    HostApp fresh;
    fresh.manage(std::make_shared<TrayMenuState>());
    // labels() reads through this member, so it has to point to the backend of the current case.
    tray = std::make_shared<FakeTrayBackend>();
    set_tray_backend(tray);
    // Start from another language so that every case has to relabel.
    set_current_language(c.language == AppLanguage::En ? AppLanguage::Es : AppLanguage::En);
    ASSERT_TRUE(setup_tray_icon(fresh));
    EXPECT_TRUE(update_tray_language(fresh, c.code)) << c.code;
    EXPECT_EQ(labels(), c.labels) << c.code;
    EXPECT_EQ(get_current_language(), c.language) << c.code;
  }
}

TEST_F(TrayTest, SameLanguageAgainTouchesNothing) {
  ASSERT_TRUE(setup_tray_icon(app));
  ASSERT_TRUE(update_tray_language(app, "es"));
  const int relabels = tray->relabels;
  // Starts listening after the first update, so it holds only what the repeated one logs; the
  // first update's line is in logs.
  LogCapture second{kHostLoggers};
  EXPECT_TRUE(update_tray_language(app, "es"));
  EXPECT_EQ(tray->relabels, relabels);
  EXPECT_TRUE(second.lines().empty());
  EXPECT_TRUE(logs.contains("info|[TRAY] Updated tray language to Es"));
}

TEST_F(TrayTest, AFailedLabelKeepsTheOldLanguageSoARetryTriesAgain) {
  ASSERT_TRUE(setup_tray_icon(app));
  // The language must stay English after this failure. Were Portuguese recorded already, the retry
  // would look like a repeat of the same language and leave the old label in place.
  tray->label_failures["quit"] = "menu gone";
  EXPECT_EQ(update_tray_language(app, "pt"), "Failed to update quit tray label: menu gone");
  EXPECT_EQ(get_current_language(), AppLanguage::En);

  tray->label_failures.clear();
  EXPECT_TRUE(update_tray_language(app, "pt"));
  EXPECT_EQ(labels(), (std::pair<std::string, std::string>{"Mostrar/Ocultar", "Sair"}));
  EXPECT_EQ(get_current_language(), AppLanguage::Pt);

  tray->label_failures["show_hide"] = "menu gone";
  EXPECT_EQ(update_tray_language(app, "en"), "Failed to update show/hide tray label: menu gone");
}

TEST_F(TrayTest, WithoutATrayRelabellingSucceedsAndRecordsTheLanguage) {
  // With the first step failing, no items are stored, so there is nothing to relabel and the
  // language alone is recorded.
  tray->step_failures["create_item:show_hide"] = "no tray";
  ASSERT_FALSE(setup_tray_icon(app));
  EXPECT_TRUE(update_tray_language(app, "es"));
  EXPECT_EQ(get_current_language(), AppLanguage::Es);
}

TEST_F(TrayTest, MenuItemsToggleTheWindowAndQuit) {
  ASSERT_TRUE(setup_tray_icon(app));
  auto& window = *app.main_window;

  tray->on_menu_event("show_hide");
  EXPECT_TRUE(window.visible);  // hidden: shows and focuses
  EXPECT_TRUE(window.focused);

  // Directly after being shown the window counts as recently activated and a click would show it
  // again, so time has to pass first.
  clock.advance(1s);
  tray->on_menu_event("show_hide");
  EXPECT_FALSE(window.visible);  // shown long enough ago: hides

  // An id that no item uses is ignored: no event is emitted.
  tray->on_menu_event("something-else");
  EXPECT_TRUE(app.emitted().empty());
  // Quitting only emits a request event; the click does not end the application by itself.
  tray->on_menu_event("quit");
  EXPECT_EQ(app.emitted_names(), std::vector<std::string>{kRequestAppExitEvent});

  {
    // The lock is released at the end of the block, so it is not held while the menu events below
    // are handled.
    std::lock_guard lock(NATIVE_SETUP_LOCK);
    NATIVE_SETUP_CLOSED = true;
  }
  window.ops.clear();
  // Once native setup is closed, toggling leaves the window alone, but quit still emits its event,
  // which makes two in all.
  tray->on_menu_event("show_hide");
  EXPECT_TRUE(window.ops.empty());
  tray->on_menu_event("quit");  // never refused
  EXPECT_EQ(app.emitted().size(), 2u);
  EXPECT_TRUE(logs.contains("info|[TRAY] Retrying durable renderer shutdown after native quiescence began"));
}

TEST_F(TrayTest, SelectionFeedbackShowsACheckMarkClearedAfterTheLatestOne) {
  ASSERT_TRUE(setup_tray_icon(app));
  EXPECT_TRUE(show_selection_capture_feedback(app));
  clock.advance(1s);
  EXPECT_TRUE(show_selection_capture_feedback(app));
  EXPECT_EQ(tray->pictures, (std::vector<TrayPicture>{TrayPicture::Tick, TrayPicture::Tick}));
  EXPECT_EQ(thread_names,
            (std::vector<std::string>{"quillory-tray-selection-feedback", "quillory-tray-selection-feedback"}));

  // Each feedback has its own generation, and a clear acts only if its generation is still the
  // latest. The first one finds a newer feedback and adds no picture; the second adds Normal as
  // the third.
  threads[0]();  // the first clear finds a newer feedback
  EXPECT_EQ(tray->pictures.size(), 2u);
  threads[1]();
  EXPECT_EQ(tray->pictures.back(), TrayPicture::Normal);
  // Both bodies slept on the fake clock for 1500 ms each, including the one that had nothing left
  // to clear.
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{1500ms, 1500ms}));
}

// A real app's main loop: work posted from another thread waits for it.
class MainLoopApp : public HostApp {
 public:
  // Work from the main thread runs inline, while work from elsewhere waits in posted. A test plays
  // the other thread by setting main_thread to false.
  void run_on_main(std::function<void()> fn) override {
    if (main_thread) fn();
    else posted.push_back(std::move(fn));
  }
  // Functions are taken off the queue before they run, so they may post more. main_thread stays
  // true afterwards, and a test that goes back to the worker's side has to clear it again.
  void run_main_loop() {
    main_thread = true;
    while (!posted.empty()) {
      auto fn = std::move(posted.front());
      posted.pop_front();
      fn();
    }
  }
  std::deque<std::function<void()>> posted;
};

// As the real icons do: a picture set off the main thread lands when the loop runs.
struct MainThreadIcon : TrayIcon {
  explicit MainThreadIcon(MainLoopApp& a) : app(a) {}
  fw::Status set_picture(TrayPicture picture) override {
    // Success is returned before the picture has landed. The posted function captures this, so the
    // icon must live until the loop has run.
    app.run_on_main([this, picture] { pictures.push_back(picture); });
    return fw::ok_status();
  }
  MainLoopApp& app;
  std::vector<TrayPicture> pictures;
};

// Plays the crossing step by step. The first clear passes on the worker and posts its work, then a
// second capture sets a new Tick, and only then does the loop run. The posted work has to check
// the generation again there; a check on the worker alone would let Normal wipe the newer Tick.
TEST_F(TrayTest, ADelayedClearNeverWipesANewerCheckMark) {
  MainLoopApp loop;
  loop.manage(std::make_shared<TrayMenuState>());
  auto icon = std::make_shared<MainThreadIcon>(loop);
  // Puts the icon straight into the state, so no menu or backend takes part in this test.
  loop.try_state<TrayMenuState>()->icon = icon;

  ASSERT_TRUE(show_selection_capture_feedback(loop));
  loop.main_thread = false;
  threads[0]();  // the first clear is due just as a second capture comes in
  loop.main_thread = true;
  ASSERT_TRUE(show_selection_capture_feedback(loop));
  loop.run_main_loop();
  EXPECT_EQ(icon->pictures, (std::vector<TrayPicture>{TrayPicture::Tick, TrayPicture::Tick}));

  // The second clear has no newer feedback after it, so its Normal does land once the loop runs.
  loop.main_thread = false;
  threads[1]();
  loop.run_main_loop();
  EXPECT_EQ(icon->pictures.back(), TrayPicture::Normal);
}

// A capture without an icon still raises the generation to 1, but starts no thread because there
// is no picture to clear.
TEST_F(TrayTest, SelectionFeedbackWithoutTrayOnlyWarns) {
  EXPECT_TRUE(show_selection_capture_feedback(app));
  EXPECT_TRUE(logs.contains("warning|[TRAY] Selection captured but tray icon is unavailable"));
  EXPECT_EQ(app.try_state<TrayMenuState>()->feedback.generation, 1u);
  EXPECT_TRUE(threads.empty());

  // No TrayMenuState is managed here, which is a different case from a state without an icon and
  // has its own warning.
  HostApp bare;
  EXPECT_TRUE(show_selection_capture_feedback(bare));
  EXPECT_TRUE(logs.contains("warning|[TRAY] Cannot show selection feedback because tray state is unavailable"));
}

TEST_F(TrayTest, StartupBuildsTheTrayInTheSavedLanguage) {
  HostApp fresh;
  const fw::Json envelope = {{"state", {{"language", "pt"}}}, {"version", 0}};
  // The settings are JSON text stored as a string inside another JSON object, hence the two dump()
  // calls. The stream is a temporary that closes at the end of this statement, so the file is
  // complete when app_setup() reads it.
  std::ofstream(fresh.data_dir() / "app-store.json") << fw::Json{{"settings-store", envelope.dump()}}.dump();
  ASSERT_TRUE(app_setup(fresh));
  EXPECT_EQ(labels(), (std::pair<std::string, std::string>{"Mostrar/Ocultar", "Sair"}));
  EXPECT_TRUE(
      logs.contains("info|[STARTUP] Desktop tray setup completed; waiting for renderer before shortcuts and "
                    "clipboard polling"));
}

TEST_F(TrayTest, StartupGoesOnWithoutATray) {
  HostApp fresh;
  // The error must stay within the tray step: startup logs a warning, finishes, and the main
  // window is shown all the same.
  tray->step_failures["create_icon"] = "no status area is running on this desktop";
  ASSERT_TRUE(app_setup(fresh));
  EXPECT_TRUE(logs.contains("warning|[TRAY] Continuing startup without a tray icon"));
  EXPECT_TRUE(logs.contains("info|[STARTUP] === APP SETUP COMPLETED SUCCESSFULLY ==="));
  EXPECT_TRUE(fresh.main_window->visible);
}

}  // namespace
}  // namespace quillory::testing
