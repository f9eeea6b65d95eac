/*
 * Stands in for the window, application, clock, window operations and tray, so host code can run
 * in a test without a display. Each fake writes what was asked of it into public fields that the
 * test reads afterwards, and the window and tray fail on demand when a test fills their failure
 * maps first. Slow or threaded work is stored, not run: FakeApp queues tasks and FakeWindowOps
 * queues thread bodies until the test runs them. make_call supplies an invocation together with
 * the Reply in which its answer lands.
 */
#pragma once
#include <spdlog/sinks/ringbuffer_sink.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "framework/app.h"
#include "app/tray/tray.h"
#include "app/window_controller.h"

namespace quillory::testing {

// A window that records the operations asked of it; any operation can be
// made to fail.
class FakeWindow : public fw::Window {
 public:
  // Only a reference to the app is kept, so the app has to outlive the window. A window held in
  // FakeApp::main_window meets that rule.
  explicit FakeWindow(fw::App& app, std::string label = "main") : app_(app), label_(std::move(label)) {}

  const std::string& label() const override { return label_; }
  fw::App& app() override { return app_; }

  // The state change is passed as an effect that op() runs last, so a show() made to fail leaves
  // visible as it was.
  fw::Status show() override { return op("show", [&] { visible = true; }); }
  fw::Status hide() override { return op("hide", [&] { visible = false; }); }
  // Closing and destroying are only recorded: visible keeps its value and the object stays usable,
  // so a test can go on inspecting it.
  fw::Status close() override { return op("close"); }
  fw::Status destroy() override { return op("destroy"); }
  fw::Status set_focus() override { return op("set_focus", [&] { focused = true; }); }
  fw::Status unminimize() override { return op("unminimize", [&] { minimized = false; }); }
  fw::Status minimize() override { return op("minimize", [&] { minimized = true; }); }
  fw::Status toggle_maximize() override { return op("toggle_maximize"); }
  fw::Status start_dragging() override { return op("start_dragging"); }
  // The argument is part of the recorded name, and so of the failure key. An entry for
  // "set_always_on_top(true)" makes switching on fail while switching off still works.
  fw::Status set_always_on_top(bool on) override {
    return op(on ? "set_always_on_top(true)" : "set_always_on_top(false)", [&] { always_on_top = on; });
  }
  // The new title is dropped, and title() goes on answering "Quillory". Position and size behave
  // alike: the request shows up in ops, but the getters return fixed values.
  fw::Status set_title(const std::string&) override { return op("set_title"); }
  fw::Status set_position(int, int) override { return op("set_position"); }
  fw::Status set_size(int, int) override { return op("set_size"); }
  fw::Status maximize() override { return op("maximize"); }

  // This query and is_minimized() can be made to fail through the failures map; the getters below
  // them answer without looking there.
  fw::Result<bool> is_visible() const override { return query("is_visible", visible); }
  fw::Result<bool> is_minimized() const override { return query("is_minimized", minimized); }
  fw::Result<bool> is_maximized() const override { return false; }
  fw::Result<bool> is_focused() const override { return focused; }
  fw::Result<bool> is_always_on_top() const override { return always_on_top; }
  fw::Result<std::pair<int, int>> position() const override { return std::pair<int, int>{0, 0}; }
  fw::Result<std::pair<int, int>> size() const override { return std::pair<int, int>{640, 480}; }
  std::string title() const override { return "Quillory"; }
  // Reads the flag directly, so a failure set for "is_visible" does not reach it.
  bool is_mapped() const override { return visible; }
  void reload() override {}
  GtkWindow* gtk_window() const override { return nullptr; }
  WebKitWebView* web_view() const override { return nullptr; }

  bool visible = false;
  bool minimized = false;
  bool focused = false;
  bool always_on_top = false;
  // Holds names in call order, including operations that then failed. Queries are not entered, so
  // a test can expect an exact list of changes.
  std::vector<std::string> ops;
  std::map<std::string, std::string> failures;  // op name -> error text

 private:
  // Shares the failures map with op(), keyed by the query's own name, such as "is_visible". The
  // stored flag is returned only when no entry exists.
  fw::Result<bool> query(const std::string& name, bool value) const {
    if (auto it = failures.find(name); it != failures.end()) return fw::Result<bool>::fail(it->second);
    return value;
  }
  // The order matters: record, then look for a failure, then apply the effect. With
  // failures["hide"] = "x" and a visible window, hide() adds "hide" to ops, returns "x" and leaves
  // visible true.
  fw::Status op(const std::string& name, const std::function<void()>& effect = {}) {
    ops.push_back(name);
    if (auto it = failures.find(name); it != failures.end()) return it->second;
    // Operations that change no flag pass no effect, and calling an empty std::function would
    // throw.
    if (effect) effect();
    return fw::ok_status();
  }
  fw::App& app_;
  std::string label_;
};

struct EmittedEvent {
  std::string name;
  fw::Json payload;
};

// An application without a display: emits are recorded, tasks wait in a
// queue until run_tasks().
class FakeApp : public fw::App {
 public:
  FakeApp();
  ~FakeApp() override;

  const fw::AppConfig& config() const override { return config_; }
  const std::vector<std::string>& args() const override { return args_; }
  fw::Status emit(const std::string& event, fw::Json payload) override;
  fw::ListenerId listen(const std::string& event, std::function<void(const fw::Json&)> handler) override;
  // Giving an id back changes nothing here, so entries in listeners are not removed by it.
  void unlisten(fw::ListenerId) override {}
  // Runs the function before returning, in keeping with on_main_thread() answering true. Work is
  // therefore never left waiting for a main loop, and a test about such a delay needs an app that
  // queues it.
  void run_on_main(std::function<void()> fn) override { fn(); }
  bool on_main_thread() const override { return true; }
  // Plain and blocking work go into separate queues, which lets a test tell which way the host
  // chose. Whatever the functions capture by reference must still be alive when they finally run.
  void spawn_task(std::function<void()> fn) override { tasks.push_back(std::move(fn)); }
  void spawn_blocking(std::function<void()> fn) override { blocking_tasks.push_back(std::move(fn)); }
  fw::Window* window(const std::string& label) override;
  // The process goes on and the caller gets control back, so code after an exit request still
  // runs. Repeated requests each add a code.
  void exit(int code) override { exit_codes.push_back(code); }
  std::filesystem::path data_dir() const override { return data_dir_; }
  // Config and logs are placed below the data folder, so everything written through these three
  // paths stays in one tree.
  std::filesystem::path config_dir() const override { return data_dir_ / "config"; }
  std::filesystem::path log_dir() const override { return data_dir_ / "logs"; }
  void add_route(const std::string&, fw::AssetResolver) override {}
  GtkApplication* gtk_app() const override { return nullptr; }
  fw::ResourceTable& resources() override { return resources_; }
  void set_remote_launch_handler(std::function<void(const std::vector<std::string>&, const std::string&)>) override {}

  void run_tasks();
  std::vector<std::string> emitted_names() const;

  std::unique_ptr<FakeWindow> main_window;  // null: no window "main"
  std::vector<std::string> args_{"/usr/bin/quillory"};
  std::vector<EmittedEvent> emitted;
  std::optional<std::string> emit_failure;
  std::deque<std::function<void()>> tasks;
  std::deque<std::function<void()>> blocking_tasks;
  std::vector<int> exit_codes;
  std::map<std::string, std::vector<std::function<void(const fw::Json&)>>> listeners;

 protected:
  bool manage_erased(std::type_index type, std::shared_ptr<void> state) override;
  std::shared_ptr<void> state_erased(std::type_index type) const override;

 private:
  fw::AppConfig config_;
  std::filesystem::path data_dir_;
  fw::ResourceTable resources_;
  // Holds one state object per type. A shared_ptr<void> made from a typed one keeps the original
  // deleter, so each object is still destroyed as its real type.
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

// Captures the host's log lines ("level|text") while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(const std::string& line) const;
  std::size_t count_containing(const std::string& fragment) const;

 private:
  // A ring buffer has a fixed capacity: once it is full, each new line pushes out the oldest, and
  // a very chatty test could lose its first lines.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// A monotonic clock that moves only when told to, or when slept on.
class FakeClock : public Clock {
 public:
  time_point now() const override { return now_; }
  // Returns at once. The hook runs after the time has moved, so it sees the moment of waking: a
  // sleep of 1500 ms that begins at t calls on_sleep with now() at t + 1500 ms.
  void sleep_for(std::chrono::milliseconds d) override {
    sleeps.push_back(d);
    now_ += d;
    if (on_sleep) on_sleep();
  }
  // Moves the time without touching sleeps or calling on_sleep, so a test's own steps are not
  // mistaken for sleeps by the host.
  void advance(std::chrono::milliseconds d) { now_ += d; }

  std::vector<std::chrono::milliseconds> sleeps;
  std::function<void()> on_sleep;

 private:
  // Starts 1000 hours after the clock's epoch, which leaves room to subtract from now() without
  // reaching a negative time.
  time_point now_ = time_point(std::chrono::hours(1000));
};

// Window-state saves and restores, dialogs and the background hide check,
// scripted by the test.
class FakeWindowOps : public WindowOps {
 public:
  // Saves and restores go into the same list, so their relative order can be checked. The call is
  // noted whatever status the test has set to be returned.
  fw::Status restore_state(fw::App&, fw::Window&) override {
    calls.push_back("restore_state");
    return restore_failure;
  }
  fw::Status save_state(fw::App&, fw::Window&) override {
    calls.push_back("save_state");
    return save_failure;
  }
  bool focus_moved_to_own_window(fw::Window&) override { return own_window_focused; }
  // Counts first, then prefers the test's own probe. With none set, the real probe runs against
  // the given app, so its logic can be tested with a fake window.
  HiddenProbe probe_main_window(fw::App& app) override {
    probes++;
    if (probe) return probe();
    return real_window_ops()->probe_main_window(app);
  }
  fw::Status start_thread(const std::string& name, std::function<void()> body) override {
    thread_names.push_back(name);
    if (thread_failure) return thread_failure;
    threads.push_back(std::move(body));
    return fw::ok_status();
  }
  // Each body is moved out and removed before it runs, because it may start another thread and so
  // add to the queue. Those additions are run by the same loop, which ends only when no body is
  // left.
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
    // Counts attempts, not successes: with an entry for this id in label_failures, relabels still
    // goes up by one while label keeps its old text.
    fw::Status set_text(const std::string& text) override {
      backend.relabels++;
      if (auto it = backend.label_failures.find(item_id); it != backend.label_failures.end()) return it->second;
      label = text;
      return fw::ok_status();
    }
    // The counters and failure tables live in the backend and are reached by reference, so an item
    // must not be used after its backend is gone.
    FakeTrayBackend& backend;
    std::string item_id, label;
  };
  struct Icon : TrayIcon {
    explicit Icon(FakeTrayBackend& b) : backend(b) {}
    // The title is recorded before the status is returned, so titles also holds those that were
    // answered with a failure.
    fw::Status set_title(const std::string& title) override {
      backend.titles.push_back(title);
      return backend.title_failure;
    }
    FakeTrayBackend& backend;
  };

  fw::Result<std::shared_ptr<TrayMenuItem>> create_item(const std::string& id, const std::string& label) override;
  fw::Result<std::shared_ptr<TrayMenu>> build_menu(const std::vector<std::shared_ptr<TrayMenuItem>>& items) override;
  fw::Result<std::shared_ptr<TrayIcon>> create_icon(const TrayIconImage& image, const std::string& tooltip,
                                                    std::shared_ptr<TrayMenu> menu,
                                                    std::function<void(const std::string&)> on_menu_event) override;

  Item* item(const std::string& id) const;

  std::map<std::string, std::string> step_failures;  // "create_item:<id>", "build_menu", "create_icon"
  std::map<std::string, std::string> label_failures;  // item id -> error
  fw::Status title_failure;
  // Kept as the concrete type so that a test can read label, which the TrayMenuItem interface does
  // not offer here.
  std::vector<std::shared_ptr<Item>> items;
  std::vector<std::string> menu_order;
  std::vector<std::string> titles;
  std::string tooltip;
  TrayIconImage image;
  // Filled in by a successful create_icon(). A test calls it with an item id to act as a click;
  // before the icon exists it is empty, and calling it throws.
  std::function<void(const std::string&)> on_menu_event;
  int relabels = 0;
};

// Alt+S presses that reached the capture (a fake: no worker, no xdotool).
int& selection_captures_started();

// Resets the host's process-wide state between tests.
// The tray backend is a FakeTrayBackend whose icon step fails, so no test
// reaches the toolkit by accident.
void reset_host_state();

// ok is false both before an answer and after a rejection, so count has to be read too: 0 means no
// answer yet, and 2 means the command answered twice.
struct Reply {
  int count = 0;  // answers delivered
  bool ok = false;
  fw::Json value;  // the result, or the rejection text
};

// The reply is shared because the invocation's callback writes to it, possibly after dispatch has
// returned.
struct TestCall {
  fw::InvocationPtr call;
  std::shared_ptr<Reply> reply;
};

TestCall make_call(const std::string& command, fw::Json args = fw::Json::object());

}  // namespace quillory::testing
