#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include "clipboard/backend.h"
#include "common/clock.h"
#include "framework/app.h"

namespace cliptest {

// Time moves only when someone sleeps; `on_sleep` lets a test act at a
// given fake instant.
class FakeClock : public quillory::Clock {
 public:
  time_point now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void sleep_for(std::chrono::milliseconds d) override {
    {
      std::lock_guard lock(mu_);
      now_ += d;
      ++sleeps_;
    }
    if (on_sleep) on_sleep(elapsed());
    std::this_thread::yield();
  }
  std::chrono::milliseconds elapsed() const {
    std::lock_guard lock(mu_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - time_point{});
  }
  int sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  std::function<void(std::chrono::milliseconds)> on_sleep;

 private:
  mutable std::mutex mu_;
  time_point now_{};
  int sleeps_ = 0;
};

// A gate a fake operation can wait on.
class Latch {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// An in-memory clipboard; `hook` runs inside every operation (to block or throw).
struct FakeClipboardWorld {
  std::mutex mu;
  std::optional<std::string> text;
  std::optional<quillory::ClipboardImage> image;
  std::function<void(const std::string& op)> hook;
  std::atomic<int> operations{0};
  std::atomic<bool> closed{false};
};

class FakeBackend : public quillory::ClipboardBackend {
 public:
  explicit FakeBackend(std::shared_ptr<FakeClipboardWorld> world) : world_(std::move(world)) {}
  ~FakeBackend() override { world_->closed = true; }

  fw::Result<std::string> read_text() override {
    enter("read_text");
    std::lock_guard lock(world_->mu);
    if (!world_->text) return fw::Result<std::string>::fail(quillory::clipboard_text::kContentNotAvailable);
    return *world_->text;
  }
  fw::Result<quillory::ClipboardImage> read_image() override {
    enter("read_image");
    std::lock_guard lock(world_->mu);
    if (!world_->image) {
      return fw::Result<quillory::ClipboardImage>::fail(quillory::clipboard_text::kContentNotAvailable);
    }
    return *world_->image;
  }
  fw::Status write_text(const std::string& text) override {
    enter("write_text");
    std::lock_guard lock(world_->mu);
    world_->text = text;
    world_->image.reset();
    return fw::ok_status();
  }
  fw::Status write_html(const std::string&, const std::optional<std::string>& alt) override {
    enter("write_html");
    std::lock_guard lock(world_->mu);
    world_->text = alt;
    world_->image.reset();
    return fw::ok_status();
  }
  fw::Status write_image(const quillory::ClipboardImage& image) override {
    enter("write_image");
    std::lock_guard lock(world_->mu);
    world_->text.reset();
    world_->image = image;
    return fw::ok_status();
  }
  fw::Status clear() override {
    enter("clear");
    std::lock_guard lock(world_->mu);
    world_->text.reset();
    world_->image.reset();
    return fw::ok_status();
  }

 private:
  void enter(const std::string& op) {
    ++world_->operations;
    if (world_->hook) world_->hook(op);
  }
  std::shared_ptr<FakeClipboardWorld> world_;
};

// A headless App: tasks on plain threads, emitted events recorded.
class FakeApp : public fw::App {
 public:
  struct Emitted {
    std::string event;
    fw::Json payload;
  };

  ~FakeApp() override { wait_tasks(); }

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
  std::vector<Emitted> emitted() const {
    std::lock_guard lock(mu_);
    return emitted_;
  }

  const fw::AppConfig& config() const override { return config_; }
  const std::vector<std::string>& args() const override { return args_; }
  fw::Status emit(const std::string& event, fw::Json payload) override {
    std::lock_guard lock(mu_);
    emitted_.push_back({event, std::move(payload)});
    return fw::ok_status();
  }
  fw::ListenerId listen(const std::string&, std::function<void(const fw::Json&)>) override { return 0; }
  void unlisten(fw::ListenerId) override {}
  void run_on_main(std::function<void()> fn) override { fn(); }
  bool on_main_thread() const override { return false; }
  void spawn_task(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    threads_.emplace_back(std::move(fn));
  }
  fw::Window* window(const std::string&) override { return nullptr; }
  void exit(int) override {}
  std::filesystem::path data_dir() const override { return "/nonexistent"; }
  std::filesystem::path config_dir() const override { return "/nonexistent"; }
  std::filesystem::path log_dir() const override { return "/nonexistent"; }
  void add_route(const std::string&, fw::AssetResolver) override {}
  GtkApplication* gtk_app() const override { return nullptr; }
  fw::ResourceTable& resources() override { return resources_; }
  void set_remote_launch_handler(std::function<void(const std::vector<std::string>&, const std::string&)>) override {}

 protected:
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
  fw::AppConfig config_;
  std::vector<std::string> args_{"quillory-test"};
  fw::ResourceTable resources_;
  mutable std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<Emitted> emitted_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
};

// Captures what the loggers of the named targets write.
class LogCapture {
 public:
  explicit LogCapture(std::vector<std::string> targets);
  ~LogCapture();
  std::vector<std::string> lines() const;
  int count(const std::string& needle) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cliptest
