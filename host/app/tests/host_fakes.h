#pragma once
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/tray/tray.h"
#include "app/window_controller.h"
#include "common/clock.h"
#include "common/host_log.h"
#include "framework/app.h"
#include "framework/testing/fake_app.h"
#include "framework/testing/support.h"

namespace quillory::testing {

using fw::testing::Emitted;
using fw::testing::FakeWindow;

// The kit's app as the host's tests use it: tasks wait until run_tasks(), a
// main window (640 x 480, titled "Quillory"), its data folder in place.
class HostApp : public fw::testing::FakeApp {
 public:
  HostApp();
};

// A fresh main window for `app`, as HostApp makes it.
std::unique_ptr<FakeWindow> main_window_for(fw::App& app);

using fw::testing::FakeClock;
using fw::testing::LogCapture;

// The loggers the host's own lines go to (the app's and the poller's).
inline const std::vector<std::string> kHostLoggers = {kLogTarget, kPollerLogTarget};

// Window-state saves and restores, dialogs and the background hide check,
// scripted by the test.
class FakeWindowOps : public WindowOps {
 public:
  fw::Status restore_state(fw::App&, fw::Window&) override {
    calls.push_back("restore_state");
    return restore_failure;
  }
  fw::Status save_state(fw::App&, fw::Window&) override {
    calls.push_back("save_state");
    return save_failure;
  }
  bool focus_moved_to_own_window(fw::Window&) override { return own_window_focused; }
  HiddenProbe probe_main_window(fw::App& app) override {
    probes++;
    if (probe) return probe();
    return real_window_ops()->probe_main_window(app);
  }
  fw::Status start_thread(const std::string& name, std::function<void()> body) override {
    thread_names.push_back(name);
    if (!thread_failure) return thread_failure;
    threads.push_back(std::move(body));
    return fw::ok_status();
  }
  void run_threads() {
    while (!threads.empty()) {
      auto body = std::move(threads.front());
      threads.pop_front();
      body();
    }
  }

  std::vector<std::string> calls;
  fw::Status restore_failure, save_failure, thread_failure;
  bool own_window_focused = false;
  std::function<HiddenProbe()> probe;
  int probes = 0;
  std::vector<std::string> thread_names;
  std::deque<std::function<void()>> threads;
};

// A status area that records what the tray asks of it; any step can fail.
class FakeTrayBackend : public TrayBackend {
 public:
  struct Item : TrayMenuItem {
    Item(FakeTrayBackend& b, std::string i, std::string l) : backend(b), item_id(std::move(i)), label(std::move(l)) {}
    const std::string& id() const override { return item_id; }
    fw::Status set_text(const std::string& text) override {
      backend.relabels++;
      if (auto it = backend.label_failures.find(item_id); it != backend.label_failures.end()) return it->second;
      label = text;
      return fw::ok_status();
    }
    FakeTrayBackend& backend;
    std::string item_id, label;
  };
  struct Icon : TrayIcon {
    explicit Icon(FakeTrayBackend& b) : backend(b) {}
    fw::Status set_picture(TrayPicture picture) override {
      backend.pictures.push_back(picture);
      return backend.picture_failure;
    }
    FakeTrayBackend& backend;
  };

  fw::Result<std::shared_ptr<TrayMenuItem>> create_item(const std::string& id, const std::string& label) override;
  fw::Result<std::shared_ptr<TrayMenu>> build_menu(const std::vector<std::shared_ptr<TrayMenuItem>>& items) override;
  fw::Result<std::shared_ptr<TrayIcon>> create_icon(const TrayIconImage& image, const std::string& tooltip,
                                                    std::shared_ptr<TrayMenu> menu,
                                                    std::function<void(const std::string&)> on_menu_event) override;

  Item* item(const std::string& id) const;

  std::map<std::string, std::string> step_failures;   // "create_item:<id>", "build_menu", "create_icon"
  std::map<std::string, std::string> label_failures;  // item id -> error
  fw::Status picture_failure;
  std::vector<std::shared_ptr<Item>> items;
  std::vector<std::string> menu_order;
  std::vector<TrayPicture> pictures;
  std::string tooltip;
  TrayIconImage image;
  std::function<void(const std::string&)> on_menu_event;
  int relabels = 0;
};

// Alt+S presses that reached the capture (a fake: no worker, no xdotool).
int& selection_captures_started();

// Resets the host's process-wide state between tests.
// The tray backend is a FakeTrayBackend whose icon step fails, so no test
// reaches the toolkit by accident.
void reset_host_state();

struct Reply {
  int count = 0;  // answers delivered
  bool ok = false;
  fw::Json value;  // the result, or the rejection text
};

struct TestCall {
  fw::InvocationPtr call;
  std::shared_ptr<Reply> reply;
};

TestCall make_call(const std::string& command, fw::Json args = fw::Json::object());

}  // namespace quillory::testing
