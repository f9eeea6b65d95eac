/*
 * Stands in for the running application and drives a component's command to its answer. call()
 * hands the component an invocation whose callback fulfils a promise, then blocks until that
 * happens, on this thread or in a spawned task. Spawned threads are collected under mu_ and joined
 * by wait_tasks(), which a test calls before it looks at what the tasks left behind; the
 * destructor calls it too.
 */
#pragma once
#include <string>
#include <sstream>
#include <fstream>
// A headless App for component tests: tasks run on plain threads, main-thread
// posts run at once, directories live under a temporary root.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "framework/app.h"
#include "framework/component.h"
#include "framework/invocation.h"

namespace fwtest {

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// mkdtemp writes the chosen name over the six X's in place, so the template has to be a mutable
// string.
inline std::filesystem::path make_temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "fwc-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

class FakeApp : public fw::App {
 public:
  // The app owns its root: a directory passed in is deleted with everything in it by the
  // destructor.
  explicit FakeApp(std::filesystem::path root = make_temp_dir()) : root_(std::move(root)) {
    config_.identifier = "org.example.fwtest";
    config_.product_name = "FwTest";
    config_.version = "1.2.3";
  }
  // Tasks may still be using files under the root, so they are joined before it is removed. The
  // error code overload keeps a failed removal from throwing out of a destructor.
  ~FakeApp() override {
    wait_tasks();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  const std::filesystem::path& root() const { return root_; }
  fw::AppConfig& mutable_config() { return config_; }

  // Joins outside the lock, because a running task may need mu_ to spawn another. If A spawns B,
  // the first round joins A, the second B, and the third finds none and returns. A task must not
  // call this, as it would join itself.
  void wait_tasks() {
    while (true) {
      std::vector<std::thread> batch;
      {
        std::lock_guard lock(mu_);
        batch.swap(threads_);
      }
      if (batch.empty()) return;
      for (auto& t : batch) t.join();
    }
  }

  const fw::AppConfig& config() const override { return config_; }
  const std::vector<std::string>& args() const override { return args_; }
  fw::Status emit(const std::string&, fw::Json) override { return fw::ok_status(); }
  fw::ListenerId listen(const std::string&, std::function<void(const fw::Json&)>) override { return 0; }
  void unlisten(fw::ListenerId) override {}
  // Runs on the calling thread, even a task's, and before returning, so a caller must not hold a
  // lock that `fn` takes.
  void run_on_main(std::function<void()> fn) override { fn(); }
  bool on_main_thread() const override { return true; }
  void spawn_task(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    threads_.emplace_back(std::move(fn));
  }
  fw::Window* window(const std::string&) override { return nullptr; }
  void exit(int) override {}
  std::filesystem::path data_dir() const override { return root_ / "data" / config_.identifier; }
  std::filesystem::path config_dir() const override { return root_ / "config" / config_.identifier; }
  std::filesystem::path log_dir() const override { return root_ / "logs"; }
  void add_route(const std::string&, fw::AssetResolver) override {}
  GtkApplication* gtk_app() const override { return nullptr; }
  fw::ResourceTable& resources() override { return resources_; }
  void set_remote_launch_handler(
      std::function<void(const std::vector<std::string>&, const std::string&)>) override {}

 protected:
  // The first state of a type stays; a second one is refused with false.
  bool manage_erased(std::type_index t, std::shared_ptr<void> s) override {
    std::lock_guard lock(mu_);
    return state_.emplace(t, std::move(s)).second;
  }
  std::shared_ptr<void> state_erased(std::type_index t) const override {
    std::lock_guard lock(mu_);
    auto it = state_.find(t);
    return it == state_.end() ? nullptr : it->second;
  }

 private:
  std::filesystem::path root_;
  fw::AppConfig config_;
  std::vector<std::string> args_{"fwtest"};
  fw::ResourceTable resources_;
  mutable std::mutex mu_;
  std::vector<std::thread> threads_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
};

struct Answer {
  bool handled = true;
  bool ok = false;
  fw::Json value;
};

// Sends "plugin:<component>|<cmd>" and waits for its answer.
inline Answer call(fw::Component& component, fw::App& app, const std::string& cmd, fw::Json args = fw::Json::object()) {
  // Shared with the callback, which may still fire after call() has timed out and returned.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answer = promise->get_future();
  auto inv = std::make_shared<fw::Invocation>("plugin:" + component.name() + "|" + cmd, std::move(args), "main",
                                              "app://localhost", [promise](bool ok, fw::Json v) {
                                                // A promise takes one value, so a second answer to
                                                // the same invocation would throw here.
                                                promise->set_value(Answer{true, ok, std::move(v)});
                                              });
  bool handled = component.handle(app, cmd, inv);
  // Lets go of this reference before waiting, so that only the component and its tasks keep the
  // invocation alive.
  inv.reset();
  if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << cmd << " was never answered";
    return Answer{handled, false, "timeout"};
  }
  Answer a = answer.get();
  a.handled = handled;
  return a;
}

inline std::string error_of(const Answer& a) { return a.value.is_string() ? a.value.get<std::string>() : a.value.dump(); }

}  // namespace fwtest
