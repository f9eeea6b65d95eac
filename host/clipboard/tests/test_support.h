/*
 * Helpers for the clipboard tests: a formatter for emitted events, a latch for holding an
 * operation in place, and an in-memory clipboard behind the real backend interface. A test keeps
 * the FakeClipboardWorld and gives the backend a shared pointer to it, so it can prepare content
 * beforehand and inspect it after the backend is gone.
 */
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
#include <vector>

#include "clipboard/backend.h"
#include "common/clock.h"
#include "framework/app.h"
#include "framework/testing/fake_app.h"
#include "framework/testing/support.h"

namespace cliptest {
// An emitted event as "event|text", with " [kind]" after a failure's text when it has one.
inline std::string event_line(const std::string& event, const fw::Json& payload) {
  // A payload without "message" is shown as its whole JSON. With {"message":"busy","kind":"x"} the
  // line for event e is "e|busy [x]".
  if (payload.is_string()) return event + "|" + payload.get<std::string>();
  std::string line = event + "|" + payload.value("message", payload.dump());
  if (payload.contains("kind")) line += " [" + payload["kind"].get<std::string>() + "]";
  return line;
}
}  // namespace cliptest

namespace cliptest {

using fw::testing::FakeClock;
using fw::testing::LogCapture;

// A gate a fake operation can wait on.
class Latch {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns at once if the latch was opened earlier; it never closes again.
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
  // Guards text and image only. The hook is called without it.
  std::mutex mu;
  // nullopt reads as "content not available", while an empty string is read as text.
  std::optional<std::string> text;
  std::optional<quillory::ClipboardImage> image;
  std::function<void(const std::string& op)> hook;
  // Counts operations begun, including those whose hook blocks or throws.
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
    if (!world_->text)
      return fw::Result<std::string>::fail(quillory::clipboard_text::kContentNotAvailable,
                                           quillory::clipboard_kind::kNoContent);
    return *world_->text;
  }
  fw::Result<quillory::ClipboardImage> read_image() override {
    enter("read_image");
    std::lock_guard lock(world_->mu);
    if (!world_->image) {
      return fw::Result<quillory::ClipboardImage>::fail(quillory::clipboard_text::kContentNotAvailable,
                                                        quillory::clipboard_kind::kNoContent);
    }
    return *world_->image;
  }
  // A write replaces the whole clipboard, so the other kind of content goes.
  fw::Status write_text(const std::string& text) override {
    enter("write_text");
    std::lock_guard lock(world_->mu);
    world_->text = text;
    world_->image.reset();
    return fw::ok_status();
  }
  // The markup is not kept: only the alternative text can be read back, and without one there is
  // no text.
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
  // Runs before the lock is taken, so a hook may block while the test still changes the content,
  // and one that throws leaves the content untouched.
  void enter(const std::string& op) {
    ++world_->operations;
    if (world_->hook) world_->hook(op);
  }
  std::shared_ptr<FakeClipboardWorld> world_;
};

}  // namespace cliptest
