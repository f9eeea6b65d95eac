#include <gtest/gtest.h>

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
  void SetUp() override {
    reset_host_state();
    set_tray_backend(tray);
    set_host_clock(&clock);
    set_tray_thread_starter([this](const std::string& name, std::function<void()> body) -> fw::Status {
      thread_names.push_back(name);
      threads.push_back(std::move(body));
      return fw::ok_status();
    });
    app.manage(std::make_shared<TrayMenuState>());
  }
  void TearDown() override { reset_host_state(); }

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
  EXPECT_EQ(kTrayIconPng.size(), 222u);
  auto image = decode_tray_icon();
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image.value().width, 22);
  EXPECT_EQ(image.value().height, 22);
  EXPECT_TRUE(image.value().has_alpha);
}

TEST_F(TrayTest, BuildsTheMenuInTheCurrentLanguage) {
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
  LogCapture second{kHostLoggers};
  EXPECT_TRUE(update_tray_language(app, "es"));
  EXPECT_EQ(tray->relabels, relabels);
  EXPECT_TRUE(second.lines().empty());
  EXPECT_TRUE(logs.contains("info|[TRAY] Updated tray language to Es"));
}

TEST_F(TrayTest, AFailedLabelKeepsTheOldLanguageSoARetryTriesAgain) {
  ASSERT_TRUE(setup_tray_icon(app));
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

  clock.advance(1s);
  tray->on_menu_event("show_hide");
  EXPECT_FALSE(window.visible);  // shown long enough ago: hides

  tray->on_menu_event("something-else");
  EXPECT_TRUE(app.emitted().empty());
  tray->on_menu_event("quit");
  EXPECT_EQ(app.emitted_names(), std::vector<std::string>{kRequestAppExitEvent});

  {
    std::lock_guard lock(NATIVE_SETUP_LOCK);
    NATIVE_SETUP_CLOSED = true;
  }
  window.ops.clear();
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
  EXPECT_EQ(tray->titles, (std::vector<std::string>{"\u2713", "\u2713"}));
  EXPECT_EQ(thread_names,
            (std::vector<std::string>{"quillory-tray-selection-feedback", "quillory-tray-selection-feedback"}));

  threads[0]();  // the first clear finds a newer feedback
  EXPECT_EQ(tray->titles.size(), 2u);
  threads[1]();
  EXPECT_EQ(tray->titles.back(), "");
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{1500ms, 1500ms}));
}

// A real app's main loop: work posted from another thread waits for it.
class MainLoopApp : public HostApp {
 public:
  void run_on_main(std::function<void()> fn) override {
    if (main_thread) fn();
    else posted.push_back(std::move(fn));
  }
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

// As the indicator does: a title set off the main thread lands when the loop runs.
struct MainThreadIcon : TrayIcon {
  explicit MainThreadIcon(MainLoopApp& a) : app(a) {}
  fw::Status set_title(const std::string& title) override {
    app.run_on_main([this, title] { titles.push_back(title); });
    return fw::ok_status();
  }
  MainLoopApp& app;
  std::vector<std::string> titles;
};

TEST_F(TrayTest, ADelayedClearNeverWipesANewerCheckMark) {
  MainLoopApp loop;
  loop.manage(std::make_shared<TrayMenuState>());
  auto icon = std::make_shared<MainThreadIcon>(loop);
  loop.try_state<TrayMenuState>()->icon = icon;

  ASSERT_TRUE(show_selection_capture_feedback(loop));
  loop.main_thread = false;
  threads[0]();  // the first clear is due just as a second capture comes in
  loop.main_thread = true;
  ASSERT_TRUE(show_selection_capture_feedback(loop));
  loop.run_main_loop();
  EXPECT_EQ(icon->titles, (std::vector<std::string>{"\u2713", "\u2713"}));

  loop.main_thread = false;
  threads[1]();
  loop.run_main_loop();
  EXPECT_EQ(icon->titles.back(), "");
}

TEST_F(TrayTest, SelectionFeedbackWithoutTrayOnlyWarns) {
  EXPECT_TRUE(show_selection_capture_feedback(app));
  EXPECT_TRUE(logs.contains("warning|[TRAY] Selection captured but tray icon is unavailable"));
  EXPECT_EQ(app.try_state<TrayMenuState>()->feedback.generation, 1u);
  EXPECT_TRUE(threads.empty());

  HostApp bare;
  EXPECT_TRUE(show_selection_capture_feedback(bare));
  EXPECT_TRUE(logs.contains("warning|[TRAY] Cannot show selection feedback because tray state is unavailable"));
}

TEST_F(TrayTest, StartupBuildsTheTrayInTheSavedLanguage) {
  HostApp fresh;
  const fw::Json envelope = {{"state", {{"language", "pt"}}}, {"version", 0}};
  std::ofstream(fresh.data_dir() / "app-store.json") << fw::Json{{"settings-store", envelope.dump()}}.dump();
  ASSERT_TRUE(app_setup(fresh));
  EXPECT_EQ(labels(), (std::pair<std::string, std::string>{"Mostrar/Ocultar", "Sair"}));
  EXPECT_TRUE(
      logs.contains("info|[STARTUP] Desktop tray setup completed; waiting for renderer before shortcuts and "
                    "clipboard polling"));
}

TEST_F(TrayTest, StartupGoesOnWithoutATray) {
  HostApp fresh;
  tray->step_failures["create_icon"] = "no status area is running on this desktop";
  ASSERT_TRUE(app_setup(fresh));
  EXPECT_TRUE(logs.contains("warning|[TRAY] Continuing startup without a tray icon"));
  EXPECT_TRUE(logs.contains("info|[STARTUP] === APP SETUP COMPLETED SUCCESSFULLY ==="));
  EXPECT_TRUE(fresh.main_window->visible);
}

}  // namespace
}  // namespace quillory::testing
