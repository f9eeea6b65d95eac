/*
 * Gives component tests an application, a window and a scratch directory without a running GTK
 * application. FakeApp runs posted work at once on the caller's thread, records what a component
 * emits and keeps the launch and open handlers it registers, so that a test can inspect or call
 * them. Window lookups go through a map that the test fills, for instance with FakeWindow objects,
 * whose actions report success and change nothing. TempDir can supply the dir under which FakeApp
 * builds its data, config and log paths.
 */
#pragma once
// Small stand-ins for the framework's App and Window, shared by the tests of
// the global-shortcut, deep-link and window-state components.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "framework/app.h"

namespace fw::testing {

struct Emitted {
  std::string event;
  Json payload;
};

class FakeApp : public App {
 public:
  AppConfig cfg;
  std::vector<std::string> argv{"/usr/bin/app"};
  std::vector<Emitted> emitted;
  // While set, emit returns this error and records nothing, which lets a test follow a component's
  // failure path.
  std::optional<std::string> emit_error;
  // Empty unless the test sets it, and then config_dir() is the relative path "config". The
  // directories below it are not created here.
  std::filesystem::path dir;
  // The pointers are not owned: a window must outlive its entry, and erasing the entry makes the
  // window look closed.
  std::map<std::string, Window*> windows;
  ResourceTable table;
  // Empty until a component registers a handler; calling it before that throws
  // std::bad_function_call.
  std::function<void(const std::vector<std::string>&, const std::string&)> remote_launch;
  std::vector<std::function<void(const std::vector<std::string>&)>> open_handlers;

  FakeApp() { cfg.identifier = "org.example.Fake"; cfg.product_name = "Fake"; }

  const AppConfig& config() const override { return cfg; }
  const std::vector<std::string>& args() const override { return argv; }
  Status emit(const std::string& event, Json payload) override {
    if (emit_error) return emit_error;
    emitted.push_back({event, std::move(payload)});
    return ok_status();
  }
  // Drops the callback and gives the same id each time, so a test cannot trigger a listener
  // through this fake.
  ListenerId listen(const std::string&, std::function<void(const Json&)>) override { return 1; }
  void unlisten(ListenerId) override {}
  // fn has finished when this returns, so a test sees its effects without a main loop. Code that
  // relies on the work being delayed behaves differently here.
  void run_on_main(std::function<void()> fn) override { fn(); }
  // Fixed to true, so the main-thread checks in WindowState pass on whatever thread the test uses.
  bool on_main_thread() const override { return true; }
  void spawn_task(std::function<void()> fn) override { fn(); }
  Window* window(const std::string& label) override {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second;
  }
  void exit(int) override {}
  std::filesystem::path data_dir() const override { return dir / "data"; }
  std::filesystem::path config_dir() const override { return dir / "config"; }
  std::filesystem::path log_dir() const override { return dir / "log"; }
  void add_route(const std::string&, AssetResolver) override {}
  GtkApplication* gtk_app() const override { return nullptr; }
  ResourceTable& resources() override { return table; }
  void set_remote_launch_handler(
      std::function<void(const std::vector<std::string>&, const std::string&)> handler) override {
    // A second registration replaces the first, whereas open handlers add up in the order they
    // were registered.
    remote_launch = std::move(handler);
  }
  void add_open_handler(std::function<void(const std::vector<std::string>&)> handler) override {
    open_handlers.push_back(std::move(handler));
  }

 protected:
  bool manage_erased(std::type_index, std::shared_ptr<void>) override { return false; }
  std::shared_ptr<void> state_erased(std::type_index) const override { return nullptr; }
};

// A window with no behaviour of its own beyond an optional GtkWindow.
class FakeWindow : public Window {
 public:
  // Keeps a reference to app, which must outlive the window. With the default null gtk, the GTK
  // window-state operations fail with their "no toolkit window" error.
  FakeWindow(App& app, std::string label, GtkWindow* gtk = nullptr) : app_(app), label_(std::move(label)), gtk_(gtk) {}
  const std::string& label() const override { return label_; }
  App& app() override { return app_; }
  // No state is kept: is_visible() is still false after show(), and size() stays 0 by 0 after
  // set_size().
  Status show() override { return ok_status(); }
  Status hide() override { return ok_status(); }
  Status close() override { return ok_status(); }
  Status destroy() override { return ok_status(); }
  Status set_focus() override { return ok_status(); }
  Status unminimize() override { return ok_status(); }
  Status minimize() override { return ok_status(); }
  Status toggle_maximize() override { return ok_status(); }
  Status start_dragging() override { return ok_status(); }
  Status set_always_on_top(bool) override { return ok_status(); }
  Status set_title(const std::string&) override { return ok_status(); }
  Status set_position(int, int) override { return ok_status(); }
  Status set_size(int, int) override { return ok_status(); }
  Status maximize() override { return ok_status(); }
  Result<bool> is_visible() const override { return false; }
  Result<bool> is_minimized() const override { return false; }
  Result<bool> is_maximized() const override { return false; }
  Result<bool> is_focused() const override { return false; }
  Result<bool> is_always_on_top() const override { return false; }
  Result<std::pair<int, int>> position() const override { return std::pair{0, 0}; }
  Result<std::pair<int, int>> size() const override { return std::pair{0, 0}; }
  std::string title() const override { return {}; }
  bool is_mapped() const override { return false; }
  void reload() override {}
  GtkWindow* gtk_window() const override { return gtk_; }
  WebKitWebView* web_view() const override { return nullptr; }

 private:
  App& app_;
  std::string label_;
  GtkWindow* gtk_;
};

// A fresh directory under the system temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fwc-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why the pattern is a modifiable string.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload does not throw on a file system error, which matters in a
    // destructor; a failed removal just leaves the directory behind.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Tests that need a display fail in CI rather than skip.
inline bool require_display(bool have_display) {
  if (have_display) return true;
  const char* ci = std::getenv("CI");
  // ADD_FAILURE marks the test as failed but does not leave it, so the caller must still stop on
  // false. Outside CI only false is returned, and the caller can skip.
  if (ci && std::string(ci) == "true") ADD_FAILURE() << "no X display (run under xvfb-run)";
  return false;
}

}  // namespace fw::testing
