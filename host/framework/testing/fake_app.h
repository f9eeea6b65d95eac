#pragma once
// The one stand-in for fw::App and fw::Window that every host test suite
// uses: no display, emits recorded, tasks run the way the test asks, typed
// state kept, directories in a temporary folder of its own.
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <utility>
#include <vector>

#include "framework/app.h"

namespace fw::testing {

// A fresh directory under the system temporary directory.
std::filesystem::path make_temp_dir();

// make_temp_dir(), removed with everything in it.
class TempDir {
 public:
  TempDir() : path_(make_temp_dir()) {}
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::vector<std::string> entries() const;
  // Written whole (a reader never sees half a file).
  void write(const std::string& name, const std::string& content, bool executable = false) const;
  std::string read(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

// A window that records the operations asked of it; any operation can be
// made to fail by naming it in `failures`.
class FakeWindow : public Window {
 public:
  FakeWindow(App& app, std::string label = "main", GtkWindow* gtk = nullptr)
      : app_(app), label_(std::move(label)), gtk_(gtk) {}

  const std::string& label() const override { return label_; }
  App& app() override { return app_; }

  Status show() override {
    return op("show", [&] { visible = true; });
  }
  Status hide() override {
    return op("hide", [&] { visible = false; });
  }
  Status close() override { return op("close"); }
  Status destroy() override { return op("destroy"); }
  Status set_focus() override {
    return op("set_focus", [&] { focused = true; });
  }
  Status unminimize() override {
    return op("unminimize", [&] { minimized = false; });
  }
  Status minimize() override {
    return op("minimize", [&] { minimized = true; });
  }
  Status toggle_maximize() override { return op("toggle_maximize"); }
  Status start_dragging() override { return op("start_dragging"); }
  Status set_always_on_top(bool on) override {
    return op(on ? "set_always_on_top(true)" : "set_always_on_top(false)", [&] { always_on_top = on; });
  }
  Status set_title(const std::string&) override { return op("set_title"); }
  Status set_position(int, int) override { return op("set_position"); }
  Status set_size(int, int) override { return op("set_size"); }
  Status maximize() override { return op("maximize"); }

  Result<bool> is_visible() const override { return query("is_visible", visible); }
  Result<bool> is_minimized() const override { return query("is_minimized", minimized); }
  Result<bool> is_maximized() const override { return false; }
  Result<bool> is_focused() const override { return focused; }
  Result<bool> is_always_on_top() const override { return always_on_top; }
  Result<std::pair<int, int>> position() const override { return window_position; }
  Result<std::pair<int, int>> size() const override { return window_size; }
  std::string title() const override { return window_title; }
  bool is_mapped() const override { return visible; }
  void reload() override {}
  GtkWindow* gtk_window() const override { return gtk_; }
  WebKitWebView* web_view() const override { return nullptr; }

  bool visible = false;
  bool minimized = false;
  bool focused = false;
  bool always_on_top = false;
  std::pair<int, int> window_position{0, 0};
  std::pair<int, int> window_size{0, 0};
  std::string window_title;
  std::vector<std::string> ops;
  std::map<std::string, std::string> failures;  // op name -> error text

 private:
  Result<bool> query(const std::string& name, bool value) const;
  Status op(const std::string& name, const std::function<void()>& effect = {});

  App& app_;
  std::string label_;
  GtkWindow* gtk_;
};

struct Emitted {
  std::string event;
  Json payload;
};

// How spawn_task and spawn_blocking run their work.
enum class Tasks {
  Inline,   // at once, on the caller's thread
  Queued,   // kept until run_tasks()
  Threads,  // each on a plain thread, joined by wait_tasks() and the destructor
};

class FakeApp : public App {
 public:
  explicit FakeApp(Tasks tasks = Tasks::Inline);
  ~FakeApp() override;
  FakeApp(const FakeApp&) = delete;
  FakeApp& operator=(const FakeApp&) = delete;

  const AppConfig& config() const override { return cfg; }
  const std::vector<std::string>& args() const override { return argv; }
  // Recorded unless emit_failure is set, then handed to the host listeners.
  Status emit(const std::string& event, Json payload) override;
  ListenerId listen(const std::string& event, std::function<void(const Json&)> handler) override;
  void unlisten(ListenerId) override {}
  void run_on_main(std::function<void()> fn) override { fn(); }
  bool on_main_thread() const override { return main_thread; }
  void spawn_task(std::function<void()> fn) override;
  void spawn_blocking(std::function<void()> fn) override;
  // main_window first, then `windows`.
  Window* window(const std::string& label) override;
  void exit(int code) override;
  void exit_within(std::chrono::milliseconds deadline, int code, std::string why) override {
    exit_deadlines.push_back({deadline, code, std::move(why)});
  }
  std::filesystem::path data_dir() const override { return dir / "data"; }
  std::filesystem::path config_dir() const override { return dir / "config"; }
  std::filesystem::path log_dir() const override { return dir / "logs"; }
  void add_route(const std::string&, AssetResolver) override {}
  GtkApplication* gtk_app() const override { return nullptr; }
  WebSandboxStatus web_sandbox() const override { return web_sandbox_status; }
  ResourceTable& resources() override { return resources_; }
  void set_remote_launch_handler(
      std::function<void(const std::vector<std::string>&, const std::string&)> handler) override {
    remote_launch = std::move(handler);
  }
  void add_open_handler(std::function<void(const std::vector<std::string>&)> handler) override {
    open_handlers.push_back(std::move(handler));
  }

  std::vector<Emitted> emitted() const;

  WebSandboxStatus web_sandbox_status;
  std::vector<std::string> emitted_names() const;
  void clear_emitted();
  std::size_t listener_count(const std::string& event) const;

  // Tasks::Queued: the tasks waiting, and running them (tasks, then blocking ones).
  std::size_t queued_tasks() const;
  std::size_t queued_blocking_tasks() const;
  void run_tasks();
  // Tasks::Threads: joins every task thread, also those started meanwhile.
  void wait_tasks();

  AppConfig cfg;
  std::vector<std::string> argv{"/usr/bin/app"};
  std::optional<std::string> emit_failure;
  bool main_thread = true;                  // what on_main_thread() answers
  std::filesystem::path dir;                // holds data/, config/ and logs/; a temporary folder removed with the app
  std::unique_ptr<FakeWindow> main_window;  // owned; null: none
  std::map<std::string, Window*> windows;   // owned by the test
  std::vector<int> exit_codes;
  struct ExitDeadline {
    std::chrono::milliseconds deadline;
    int code;
    std::string why;
  };
  std::vector<ExitDeadline> exit_deadlines;
  std::function<void(const std::vector<std::string>&, const std::string&)> remote_launch;
  std::vector<std::function<void(const std::vector<std::string>&)>> open_handlers;

 protected:
  bool manage_erased(std::type_index type, std::shared_ptr<void> state) override;
  std::shared_ptr<void> state_erased(std::type_index type) const override;

 private:
  void spawn(std::deque<std::function<void()>>& queue, std::function<void()> fn);

  const Tasks tasks_;
  const std::filesystem::path own_dir_;
  ResourceTable resources_;
  mutable std::mutex mu_;
  std::vector<Emitted> emitted_;
  std::map<std::string, std::vector<std::function<void(const Json&)>>> listeners_;
  std::deque<std::function<void()>> queued_, queued_blocking_;
  std::vector<std::thread> threads_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace fw::testing
