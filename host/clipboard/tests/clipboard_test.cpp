/*
 * Drives Clipboard, and the component that offers it as commands, against an in-memory world that
 * stands for the system clipboard. A hook in that world can block or throw inside a backend
 * operation, which is how the tests hold the clipboard's lock or break it. Where a FakeClock is
 * passed, waiting takes fake time and its on_sleep callback runs at each sleep, so a test can act
 * at an exact moment of a wait. Command tests go through call(), which dispatches an invocation
 * and waits for its answer.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "clipboard/clipboard.h"
#include "clipboard/clipboard_component.h"
#include "clipboard/png_codec.h"
#include "framework/invocation.h"
#include "test_support.h"

namespace quillory {
namespace {

using namespace std::chrono_literals;
using cliptest::FakeBackend;
using cliptest::FakeClipboardWorld;
using cliptest::FakeClock;
using cliptest::Latch;

// The clipboard is declared last because it uses both the world and the clock: members are
// destroyed in reverse order, so it goes before them.
struct Harness {
  std::shared_ptr<FakeClipboardWorld> world = std::make_shared<FakeClipboardWorld>();
  FakeClock clock;
  Clipboard clipboard{std::unique_ptr<ClipboardBackend>(std::make_unique<FakeBackend>(world)), clock};
};

// Blocks the first operation that reaches the backend until released.
struct HeldOperation {
  Latch release;
  std::future<fw::Status> done;

  HeldOperation(Harness& h) {
    // The shared flag lets only one operation block: exchange() returns true once, and later
    // operations pass straight through. It sits behind a shared_ptr because std::function needs a
    // copyable callable and an atomic cannot be copied. The hook also captures this, so the object
    // must stay in place while the hook is set.
    h.world->hook = [this, first = std::make_shared<std::atomic<bool>>(true)](const std::string&) {
      if (first->exchange(false)) release.wait();
    };
    // The write runs on its own thread and stops in the hook with the clipboard's lock held. The
    // constructor spins until the world has counted an operation, so a test that goes on from here
    // finds the clipboard busy.
    done = std::async(std::launch::async, [&h] { return h.clipboard.write_text("first"); });
    while (h.world->operations.load() == 0) std::this_thread::yield();
  }
  // Returns only when the write has ended and its lock is free. It may be called again, as the
  // busy test does: wait() leaves the result in the future, while get() would use it up.
  void finish() {
    release.open();
    done.wait();
  }
};

TEST(ClipboardBusyLock, SecondOperationWaitsUpToTheLimit) {
  // With the lock freed at 50 or 95 ms of fake time, the second operation succeeds at that very
  // moment. Held until 150 ms, it outlasts the limit, and the second operation fails as busy at
  // 100 ms.
  struct Case {
    std::chrono::milliseconds first_holds;
    bool second_succeeds;
    std::chrono::milliseconds second_ends_at;
  } cases[] = {{50ms, true, 50ms}, {95ms, true, 95ms}, {150ms, false, 100ms}};
  for (const auto& c : cases) {
    Harness h;
    h.world->text = "x";
    HeldOperation first(h);
    // Runs on the waiting thread, between two of its tries for the lock, so freeing the lock here
    // lets the next try succeed.
    h.clock.on_sleep = [&](std::chrono::milliseconds at) {
      if (at >= c.first_holds) first.finish();
    };
    auto second = h.clipboard.read_text();
    const auto ended = h.clock.elapsed();
    // In the 150 ms case the callback never got that far and the write is still blocked. It must
    // end before the harness it uses goes away, and the future's destructor would wait for it
    // forever.
    first.finish();
    EXPECT_EQ(second.ok(), c.second_succeeds) << c.first_holds.count();
    if (!c.second_succeeds) EXPECT_EQ(second.error(), kClipboardBusyText);
    EXPECT_EQ(ended, c.second_ends_at) << c.first_holds.count();
  }
}

// A text read that runs until it is released, or until a write raises the
// interrupt, when it answers that it gave way.
class SlowReadBackend : public FakeBackend {
 public:
  using FakeBackend::FakeBackend;
  // Opening started first tells the test that the read is under way and holds the clipboard. The
  // read then looks at both signals about every millisecond; the 10 s cap ends it if neither
  // comes.
  fw::Result<std::string> read_text() override {
    started.open();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!released.load() && std::chrono::steady_clock::now() < until) {
      if (interrupt_ && interrupt_->raised()) return fw::Result<std::string>::fail(kReadGaveWayText);
      std::this_thread::sleep_for(1ms);
    }
    return std::string("slow");
  }
  // Keeps a share of the interrupt, so the read can look at it from its own thread. Until this is
  // called the pointer is null, which the read checks for.
  void watch_read_interrupt(std::shared_ptr<const ReadInterrupt> interrupt) override { interrupt_ = interrupt; }

  Latch started;
  // Atomic because the test's thread sets it while the read's thread polls it.
  std::atomic<bool> released{false};

 private:
  std::shared_ptr<const ReadInterrupt> interrupt_;
};

// A poll's and the page's reads give way to a write (the page's then fails
// as busy, as a read that lost the lock would); any other read is waited for.
TEST(ClipboardBusyLock, AWriteTakesTheClipboardFromAPollsOrThePagesReadButWaitsForAnAskedOne) {
  struct Case {
    const char* name;
    ReadKind kind;
    const char* gave_way;  // the read's failure; null: the read is waited for
  } cases[] = {
      {"a poll's read", ReadKind::Poll, kReadGaveWayText},
      {"the page's read", ReadKind::Page, kClipboardBusyText},
      {"an asked read", ReadKind::Asked, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto world = std::make_shared<FakeClipboardWorld>();
    auto owned = std::make_unique<SlowReadBackend>(world);
    // Taken before ownership moves into the clipboard. Moving a unique_ptr leaves the object where
    // it is, so the reference stays good as long as the clipboard keeps the backend.
    auto& backend = *owned;
    FakeClock clock;
    Clipboard clipboard(std::unique_ptr<ClipboardBackend>(std::move(owned)), clock);
    auto read = std::async(std::launch::async, [&] { return clipboard.read_text(c.kind); });
    backend.started.wait();
    // A read that gives way is expected to end at once: the writer's retries wait for it.
    if (c.gave_way) clock.on_sleep = [&](std::chrono::milliseconds) { read.wait_for(5s); };
    // For a read that gives way, the first sleep of this write waits in real time until the read
    // has ended, so a later try gets the lock. For an asked read nothing releases the reader
    // during the write, so the fake time runs out and the write fails as busy.
    const auto written = clipboard.write_text("ours");
    // Set only after the write has returned, so that an asked read holds the lock throughout the
    // write and can then finish with its own answer.
    backend.released = true;
    const auto answer = read.get();
    if (c.gave_way) {
      EXPECT_TRUE(written) << written.error();
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.gave_way);
      EXPECT_EQ(world->text, "ours");
    } else {
      EXPECT_EQ(written, std::optional<std::string>(kClipboardBusyText));
      EXPECT_EQ(answer.value(), "slow");
    }
    // The interrupt went with the read it was raised for.
    clock.on_sleep = nullptr;
    backend.released = false;
    auto next = std::async(std::launch::async, [&] { return clipboard.read_text(c.kind); });
    backend.started.wait();
    backend.released = true;
    EXPECT_EQ(next.get().value(), "slow");
  }
}

TEST(ClipboardShutdown, RefusesNewAndWaitingOperationsAndClosesTheHandle) {
  Harness h;
  HeldOperation first(h);
  // The hook runs while the second operation is waiting for the lock.
  h.clock.on_sleep = [&](std::chrono::milliseconds at) {
    // The first operation must finish before shutdown() is called: this runs on the waiter's
    // thread, and with the lock still held shutdown would use up its own wait. The waiter then
    // wakes to a clipboard that is shut, and must report that instead of reading.
    if (at == 20ms) {
      first.finish();
      h.clipboard.shutdown();
    }
  };
  auto waiting = h.clipboard.read_text();
  ASSERT_FALSE(waiting.ok());
  EXPECT_EQ(waiting.error(), kClipboardShutdownText);
  EXPECT_TRUE(h.world->closed);
  EXPECT_EQ(h.clipboard.clear(), std::optional<std::string>(kClipboardShutdownText));
  EXPECT_EQ(h.clipboard.write_text("late"), std::optional<std::string>(kClipboardShutdownText));
}

TEST(ClipboardShutdown, GivesUpAfter250msAndKeepsTheHandle) {
  cliptest::LogCapture log({"quillory_lib"});
  Harness h;
  HeldOperation first(h);
  // Nothing releases the first write during this call, so the fake clock runs to the full 250 ms.
  // The handle is then kept, because the write is still using it.
  h.clipboard.shutdown();
  EXPECT_EQ(h.clock.elapsed(), 250ms);
  EXPECT_EQ(log.count("Clipboard operation did not finish during shutdown; skipping state drop"), 1);
  EXPECT_FALSE(h.world->closed);
  first.finish();
  EXPECT_EQ(first.done.get(), fw::ok_status());  // it had passed its checks before the hook
  EXPECT_EQ(h.clipboard.read_text().error(), kClipboardShutdownText);
}

TEST(ClipboardPoison, NextOperationRecoversWithAnErrorLine) {
  cliptest::LogCapture log({"quillory_lib"});
  Harness h;
  h.world->hook = [](const std::string& op) {
    if (op == "write_text") throw std::runtime_error("backend blew up");
  };
  // The exception reaches the caller unchanged, but it left the clipboard in the middle of an
  // operation, which the next one has to recover from.
  EXPECT_THROW(h.clipboard.write_text("x"), std::runtime_error);
  h.world->hook = nullptr;
  EXPECT_EQ(h.clipboard.write_text("y"), fw::ok_status());
  EXPECT_EQ(h.clipboard.read_text().value(), "y");
  // One line for the two operations after the throw: once recovered, the clipboard has nothing
  // more to report.
  EXPECT_EQ(log.count("Clipboard state was poisoned; recovering the clipboard handle"), 1);
}

TEST(ClipboardOpening, TheOpeningErrorIsKeptForEveryOperation) {
  const std::string error = clipboard_text::unknown("could not connect to the X server");
  Clipboard clipboard{Clipboard::Opened::fail(error)};
  EXPECT_EQ(clipboard.read_text().error(), error);
  EXPECT_EQ(clipboard.read_image().error(), error);
  EXPECT_EQ(clipboard.write_text("x"), std::optional<std::string>(error));
  EXPECT_EQ(clipboard.clear(), std::optional<std::string>(error));
  clipboard.shutdown();  // nothing to close
  // Still the opening error and not the shutdown text, so the reason the clipboard never worked is
  // not hidden.
  EXPECT_EQ(clipboard.read_text().error(), error);
}

// ---- the component's commands ----------------------------------------------

struct Answer {
  // False when the component has no such command; the other two fields then keep their defaults
  // and mean nothing.
  bool handled = false;
  bool ok = false;
  fw::Json value;
};

// Runs one command as the page would and returns its answer. The invocation's callback fulfils a
// promise, possibly from a task's thread, and the future hands the result back here.
Answer call(ClipboardComponent& component, fw::testing::FakeApp& app, const std::string& cmd,
            fw::Json args = fw::Json::object()) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  auto invocation = std::make_shared<fw::Invocation>("plugin:clipboard-manager|" + cmd, std::move(args), "main",
                                                     "app://localhost", [promise](bool ok, fw::Json value) {
                                                       promise->set_value(Answer{true, ok, std::move(value)});
                                                     });
  const bool handled = component.commands().dispatch(app, cmd, invocation);
  // Drops this side's reference, so that from here on only the component keeps the invocation
  // alive.
  invocation.reset();
  // Must return before the get() below: the local promise is still alive, so without an answer
  // that call would wait forever.
  if (!handled) return Answer{};
  app.wait_tasks();
  return future.get();
}

struct ComponentHarness {
  std::shared_ptr<FakeClipboardWorld> world = std::make_shared<FakeClipboardWorld>();
  // Counts how often the opener runs, to show that the commands share one handle.
  int opened = 0;
  fw::testing::FakeApp app{fw::testing::Tasks::Threads};
  // The opener captures this, so the harness must not be copied or moved.
  ClipboardComponent component{[this]() -> Clipboard::Opened {
    ++opened;
    return std::unique_ptr<ClipboardBackend>(std::make_unique<FakeBackend>(world));
  }};
  ComponentHarness() {
    app.main_thread = false;
    component.setup(app);
  }
};

TEST(ClipboardComponentCommands, TextWritesAndReads) {
  ComponentHarness h;
  EXPECT_EQ(h.component.name(), "clipboard-manager");
  EXPECT_EQ(h.app.try_state<Clipboard>(), h.component.clipboard());

  auto empty = call(h.component, h.app, "read_text");
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(fw::failure_text(empty.value), clipboard_text::kContentNotAvailable);
  EXPECT_EQ(fw::failure_kind(empty.value), clipboard_kind::kNoContent);

  // The length 7 is given because the text holds a NUL: built from the bare literal, the string
  // would stop after "hello". The extra label argument must not make the command fail.
  auto write = call(h.component, h.app, "write_text", {{"text", std::string("hello\0\1", 7)}, {"label", "ignored"}});
  EXPECT_TRUE(write.ok);
  EXPECT_TRUE(write.value.is_null());
  EXPECT_EQ(call(h.component, h.app, "read_text").value, std::string("hello\0\1", 7));

  // The alternative text is what a later plain text read returns. Without html the command is
  // rejected, as is write_text without text.
  EXPECT_TRUE(call(h.component, h.app, "write_html", {{"html", "<b>x</b>"}, {"altText", "x"}}).ok);
  EXPECT_EQ(call(h.component, h.app, "read_text").value, "x");
  EXPECT_FALSE(call(h.component, h.app, "write_html", {{"altText", "x"}}).ok);
  EXPECT_FALSE(call(h.component, h.app, "write_text", fw::Json::object()).ok);

  EXPECT_TRUE(call(h.component, h.app, "clear").ok);
  EXPECT_FALSE(call(h.component, h.app, "read_text").ok);
  // Not handled differs from failed: an unknown name is never dispatched, and names are matched
  // with their case.
  EXPECT_FALSE(call(h.component, h.app, "read_html").handled);
  EXPECT_FALSE(call(h.component, h.app, "READ_TEXT").handled);
  EXPECT_EQ(h.opened, 1);
}

TEST(ClipboardComponentCommands, ImagesAsPngBytesAndResourceIds) {
  ComponentHarness h;
  // Three pixels of four bytes make the 12 values. The alphas 4, 8 and 12 are far from opaque, so
  // a step that dropped or multiplied in alpha would change the pixels and be noticed.
  ClipboardImage image{3, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
  auto png = encode_png(image);
  ASSERT_TRUE(png);
  fw::Json bytes = fw::Json::array();
  for (auto b : png.value()) bytes.push_back(b);
  EXPECT_TRUE(call(h.component, h.app, "write_image", {{"image", bytes}}).ok);
  ASSERT_TRUE(h.world->image);
  EXPECT_EQ(h.world->image->rgba, image.rgba);

  auto first = call(h.component, h.app, "read_image");
  auto second = call(h.component, h.app, "read_image");
  ASSERT_TRUE(first.ok && second.ok);
  // Each read makes a resource of its own, even for the same picture, so the two ids differ.
  EXPECT_NE(first.value, second.value);
  auto resource = h.app.resources().get<fw::Image>(first.value.get<std::uint64_t>());
  ASSERT_TRUE(resource);
  EXPECT_EQ(resource->width, 3u);
  EXPECT_EQ(resource->height, 1u);
  EXPECT_EQ(resource->rgba, image.rgba);
  // Its PNG, encoded on a worker, holds the same pixels, alpha included.
  ASSERT_TRUE(resource->png.valid());
  // The bounded wait makes a stuck worker fail the test instead of hanging it. A ready future can
  // still hold null, so the pointer is checked before it is followed.
  ASSERT_EQ(resource->png.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(resource->png.get());
  auto decoded = decode_png(*resource->png.get());
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded.value().width, 3u);
  EXPECT_EQ(decoded.value().rgba, image.rgba);
  // The thumbnail is scaled on a worker as soon as the resource exists.
  ASSERT_TRUE(resource->thumbnail_png.valid());
  ASSERT_EQ(resource->thumbnail_png.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(resource->thumbnail_png.get());
  auto thumbnail = decode_png(*resource->thumbnail_png.get());
  ASSERT_TRUE(thumbnail) << thumbnail.error();
  // The 3x1 picture is enlarged 150 times on both sides: 3*150 = 450 and 1*150 = 150, so its
  // proportions are kept.
  EXPECT_EQ(thumbnail.value().width, 450u);
  EXPECT_EQ(thumbnail.value().height, 150u);

  // These bytes do not decode as a picture. Only the fixed start of the message is compared, since
  // the rest depends on the cause.
  auto bad = call(h.component, h.app, "write_image", {{"image", {71, 73, 70, 56, 57, 97}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value.get<std::string>().rfind("failed to process image: ", 0), 0u) << bad.value;
  EXPECT_EQ(h.world->image->rgba, image.rgba);  // unchanged
}

// The page's own reads, as the commands run them, give way to its write.
TEST(ClipboardComponentCommands, ThePagesReadOfASlowOwnerGivesWayToAWrite) {
  auto world = std::make_shared<FakeClipboardWorld>();
  SlowReadBackend* backend = nullptr;
  fw::testing::FakeApp app{fw::testing::Tasks::Threads};
  app.main_thread = false;
  ClipboardComponent component{[&]() -> Clipboard::Opened {
    auto owned = std::make_unique<SlowReadBackend>(world);
    backend = owned.get();
    return std::unique_ptr<ClipboardBackend>(std::move(owned));
  }};
  component.setup(app);
  auto read = std::async(std::launch::async, [&] { return call(component, app, "read_text"); });
  // backend is null until the opener has run, so this line relies on setup() having opened the
  // clipboard.
  backend->started.wait();
  // No FakeClock is passed here, so the write retries in real time; the read looks for the
  // interrupt about every millisecond and so can give way while the write is still trying.
  const auto written = call(component, app, "write_text", {{"text", "ours"}});
  // Matters only if the read did not give way: it then ends now instead of running to its 10 s
  // cap.
  backend->released = true;
  const auto answer = read.get();
  EXPECT_TRUE(written.ok) << written.value.dump();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, kClipboardBusyText);
  EXPECT_EQ(world->text, "ours");
}

TEST(ClipboardComponentCommands, ExitEventClosesTheHandle) {
  ComponentHarness h;
  // A requested exit leaves the handle open; only the final Exit closes it. A command after that
  // is still handled, but rejected with the shutdown text.
  fw::RunEvent requested{fw::RunEvent::Kind::ExitRequested};
  h.component.on_run_event(h.app, requested);
  EXPECT_FALSE(h.world->closed);
  fw::RunEvent exit{fw::RunEvent::Kind::Exit};
  h.component.on_run_event(h.app, exit);
  EXPECT_TRUE(h.world->closed);
  EXPECT_EQ(call(h.component, h.app, "read_text").value, kClipboardShutdownText);
}

TEST(ClipboardComponentCommands, AnEscapingFailureBecomesARejection) {
  ComponentHarness h;
  // Thrown inside the task that runs the command. It has to become a rejection, or the invocation
  // would get no proper answer.
  h.world->hook = [](const std::string&) { throw std::bad_alloc(); };
  auto answer = call(h.component, h.app, "read_text");
  EXPECT_FALSE(answer.ok);
  // Only the prefix is compared, because the text of bad_alloc differs between standard libraries.
  EXPECT_EQ(answer.value.get<std::string>().rfind(clipboard_text::kUnknownPrefix, 0), 0u);
  h.world->hook = nullptr;
  // The throw must not leave the clipboard unusable for the next command.
  EXPECT_TRUE(call(h.component, h.app, "clear").ok);
}

}  // namespace
}  // namespace quillory
