/*
 * Builds the test app with its main window, returns the host's process-wide state to known values,
 * and implements the tray fake and the command call helper. reset_host_state() replaces the tray
 * backend, clock, shortcut registrar and window operations, so a test installs its own after
 * calling it. The tray fake's three build steps each look in step_failures before they record
 * anything, so a failed step leaves no trace of itself.
 */
#include "host_fakes.h"

#include <spdlog/pattern_formatter.h>

#include <algorithm>

#include "app/commands.h"
#include "app/component_calls.h"
#include "app/deep_links.h"
#include "app/host_clock.h"
#include "app/run.h"
#include "app/save_png.h"
#include "app/selection_capture_hook.h"
#include "app/shortcuts.h"
#include "app/tray/tray_state.h"
#include "app/window_controller.h"
#include "common/host_log.h"
#include "common/native_setup.h"

namespace quillory::testing {
HostApp::HostApp() : FakeApp(fw::testing::Tasks::Queued) {
  cfg.identifier = "test.quillory";
  cfg.product_name.clear();
  cfg.version.clear();
  argv = {"/usr/bin/quillory"};
  // Succeeds as well when the folder is already there, so a test can write files under it straight
  // away.
  std::filesystem::create_directories(data_dir());
  main_window = main_window_for(*this);
}

std::unique_ptr<FakeWindow> main_window_for(fw::App& app) {
  auto window = std::make_unique<FakeWindow>(app);
  window->window_size = {640, 480};
  window->window_title = "Quillory";
  return window;
}

// Returns a reference to one static counter, so the capture action, the reset and the tests all
// work on the same number.
int& selection_captures_started() {
  static int count = 0;
  return count;
}

void reset_host_state() {
  PENDING_APP_EXIT_REQUEST.store(false);
  APP_EXIT_AUTHORIZED.store(false);
  set_stay_on_top_preference(true);
  set_current_language(AppLanguage::En);
  set_save_dialog({});
  reset_window_activation();
  reset_shortcut_triggers();
  reset_deep_link_state();
  // Real ops start detached threads that would outlive a test's FakeApp.
  set_window_ops(std::make_shared<FakeWindowOps>());
  // A fixture's clock is a member that dies with the fixture, so the pointer to it must not stay
  // installed.
  set_host_clock(nullptr);
  set_shortcut_registrar({});
  auto tray = std::make_shared<FakeTrayBackend>();
  // Tests that need an icon have to install a backend of their own after the reset.
  tray->step_failures["create_icon"] = "no status area in tests";
  set_tray_backend(tray);
  set_tray_thread_starter({});
  // The real capture runs xdotool on a worker that would outlive the FakeApp.
  set_selection_capture_action([](fw::App&) { ++selection_captures_started(); });
  selection_captures_started() = 0;
  {
    // The flag is guarded by this lock, which is held just for the block.
    std::lock_guard lock(NATIVE_SETUP_LOCK);
    NATIVE_SETUP_CLOSED = false;
  }
}

fw::Result<std::shared_ptr<TrayMenuItem>> FakeTrayBackend::create_item(const std::string& id,
                                                                       const std::string& label) {
  // The id is part of the key, so "create_item:quit" can fail while "show_hide" is still created.
  if (auto it = step_failures.find("create_item:" + id); it != step_failures.end()) {
    return fw::Result<std::shared_ptr<TrayMenuItem>>::fail(it->second);
  }
  // The list and the caller share one object, so a label changed through the returned item is
  // visible through item().
  auto item = std::make_shared<Item>(*this, id, label);
  items.push_back(item);
  return std::shared_ptr<TrayMenuItem>(item);
}

fw::Result<std::shared_ptr<TrayMenu>> FakeTrayBackend::build_menu(
    const std::vector<std::shared_ptr<TrayMenuItem>>& menu_items) {
  if (auto it = step_failures.find("build_menu"); it != step_failures.end()) {
    return fw::Result<std::shared_ptr<TrayMenu>>::fail(it->second);
  }
  // Ids are appended, so building a second menu on the same backend extends the list.
  for (const auto& item : menu_items) menu_order.push_back(item->id());
  return std::make_shared<TrayMenu>();
}

fw::Result<std::shared_ptr<TrayIcon>> FakeTrayBackend::create_icon(const TrayIconImage& img, const std::string& tip,
                                                                   std::shared_ptr<TrayMenu>,
                                                                   std::function<void(const std::string&)> handler) {
  if (auto it = step_failures.find("create_icon"); it != step_failures.end()) {
    return fw::Result<std::shared_ptr<TrayIcon>>::fail(it->second);
  }
  image = img;
  tooltip = tip;
  on_menu_event = std::move(handler);
  return std::shared_ptr<TrayIcon>(std::make_shared<Icon>(*this));
}

// The pointer is borrowed from items. If an id was created twice, the first one is found; an
// unknown id gives null.
FakeTrayBackend::Item* FakeTrayBackend::item(const std::string& id) const {
  for (const auto& i : items) {
    if (i->item_id == id) return i.get();
  }
  return nullptr;
}

TestCall make_call(const std::string& command, fw::Json args) {
  // The callback holds its own share of the reply, so it stays valid for late answers. On a second
  // answer count becomes 2 and the later result overwrites the first.
  auto reply = std::make_shared<Reply>();
  auto call = std::make_shared<fw::Invocation>(command, std::move(args), "main", "test://localhost",
                                               [reply](bool ok, fw::Json value) {
                                                 reply->count++;
                                                 reply->ok = ok;
                                                 reply->value = std::move(value);
                                               });
  return {call, reply};
}

}  // namespace quillory::testing
