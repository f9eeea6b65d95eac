/*
 * Puts the platform clipboard behind one busy lock with a bounded wait. Reads, writes and clear go
 * through run, which takes the lock, recovers from a poisoned mark and calls the backend. A write
 * that finds a poll's or the page's read in the lock raises an interrupt to make it give way. The
 * owner watch is asked without the lock, so a long read does not delay it. Shutdown sets its flag
 * before it takes the lock, so operations still waiting are refused once they get in.
 */
#include "clipboard/clipboard.h"

#include <exception>
#include <optional>

#include "common/host_log.h"

namespace quillory {
namespace {

// Holds the busy lock; an exception unwinding through it leaves the poisoned
// mark for the next holder.
class PoisoningGuard {
 public:
  // The count is kept because the guard may be built while another exception is already unwinding.
  // Built at 0 and destroyed at 1 means poisoned; built at 1 and destroyed at 1 does not.
  explicit PoisoningGuard(ClipboardState& state) : state_(state), exceptions_(std::uncaught_exceptions()) {}
  ~PoisoningGuard() {
    if (std::uncaught_exceptions() > exceptions_) state_.poisoned = true;
    state_.mutex.unlock();
  }
  PoisoningGuard(const PoisoningGuard&) = delete;
  PoisoningGuard& operator=(const PoisoningGuard&) = delete;

 private:
  ClipboardState& state_;
  int exceptions_;
};

// `while_held` runs each time the lock is found taken.
bool lock_until(ClipboardState& state, Clock& clock, Clock::time_point deadline,
                const std::function<void()>& while_held = nullptr) {
  // The lock is tried before the clock is looked at, so even a deadline already past gets one
  // attempt. With a 100 ms wait and exact 5 ms sleeps there are 21 tries, at 0, 5 and so on up to
  // 100 ms.
  while (!state.mutex.try_lock()) {
    if (while_held) while_held();
    if (clock.now() >= deadline) return false;
    clock.sleep_for(kClipboardLockRetryStep);
  }
  return true;
}

// Marks a read that gives way as the lock's holder for as long as it runs; the mark
// and any interrupt raised for it go with it.
class YieldingHolder {
 public:
  explicit YieldingHolder(ClipboardState& state) : state_(state) { set(true); }
  ~YieldingHolder() { set(false); }
  YieldingHolder(const YieldingHolder&) = delete;
  YieldingHolder& operator=(const YieldingHolder&) = delete;

 private:
  void set(bool yields) {
    // Mark and interrupt change under one mutex, the same one a write holds while it checks the
    // mark and raises. A raise therefore cannot slip in after the clear and stop a later read.
    std::lock_guard lock(state_.yield_mutex);
    state_.holder_yields = yields;
    state_.interrupt->clear();
  }
  ClipboardState& state_;
};

}  // namespace

Clipboard::Clipboard(Opened opened, Clock& clock) : clock_(clock) {
  if (opened) {
    auto state = std::make_unique<ClipboardState>();
    state->handle = std::move(opened.value());
    state->watch = state->handle->owner_watch();
    // The backend gets the same interrupt object that a write raises, which is how a read under
    // way learns of it.
    state->handle->watch_read_interrupt(state->interrupt);
    clipboard_ = std::move(state);
  } else {
    // The opening error is kept as the other alternative, and later operations answer with it.
    clipboard_ = opened.error();
  }
}

template <class T>
fw::Result<T> Clipboard::run(const std::function<fw::Result<T>(ClipboardBackend&)>& op, OpKind kind) {
  if (auto* error = std::get_if<std::string>(&clipboard_)) return fw::Result<T>::fail(*error);
  auto& state = *std::get<std::unique_ptr<ClipboardState>>(clipboard_);
  const auto deadline = clock_.now() + kClipboardLockWait;
  if (state.shutting_down.load()) return fw::Result<T>::fail(kClipboardShutdownText);
  // A write finding a read that gives way in the lock asks it to rather
  // than wait for it.
  std::function<void()> give_way;
  if (kind == OpKind::Write) {
    give_way = [&state] {
      std::lock_guard lock(state.yield_mutex);
      if (state.holder_yields) state.interrupt->raise();
    };
  }
  if (!lock_until(state, clock_, deadline, give_way)) return fw::Result<T>::fail(kClipboardBusyText);
  // Adopts the lock that lock_until took; from here on every return or throw releases it.
  PoisoningGuard guard(state);
  if (state.poisoned) {
    host_log()->error("Clipboard state was poisoned; recovering the clipboard handle");
    state.poisoned = false;
  }
  // Asked again because shutdown may have begun, or closed the handle, while this call waited for
  // the lock.
  if (state.shutting_down.load() || !state.handle) return fw::Result<T>::fail(kClipboardShutdownText);
  // Declared after the guard and so destroyed before it: the mark is gone before the lock is free.
  // The other way round it could wipe the mark of the next holder.
  std::optional<YieldingHolder> yielding;
  if (kind == OpKind::PollRead || kind == OpKind::PageRead) yielding.emplace(state);
  auto result = op(*state.handle);
  if (kind == OpKind::PageRead && !result && result.error() == kReadGaveWayText) {
    return fw::Result<T>::fail(kClipboardBusyText);
  }
  return result;
}

fw::Status Clipboard::run_status(const std::function<fw::Status(ClipboardBackend&)>& op) {
  // The bool only fills run's value type. Passing Write is what lets these operations interrupt a
  // read that gives way.
  auto result = run<bool>(
      [&](ClipboardBackend& backend) -> fw::Result<bool> {
        if (auto done = op(backend); !done) return fw::Result<bool>::fail(done.error());
        return true;
      },
      OpKind::Write);
  if (!result) return result.error();
  return fw::ok_status();
}

Clipboard::OpKind Clipboard::read_kind(ReadKind kind) {
  switch (kind) {
    case ReadKind::Poll:
      return OpKind::PollRead;
    case ReadKind::Page:
      return OpKind::PageRead;
    case ReadKind::Asked:
      break;
  }
  return OpKind::Read;
}

fw::Result<std::string> Clipboard::read_text(ReadKind kind) {
  return run<std::string>([](ClipboardBackend& b) { return b.read_text(); }, read_kind(kind));
}

fw::Result<ClipboardImage> Clipboard::read_image(ReadKind kind) {
  return run<ClipboardImage>([](ClipboardBackend& b) { return b.read_image(); }, read_kind(kind));
}

fw::Result<std::string> Clipboard::read_image_fingerprint(ReadKind kind) {
  return run<std::string>([](ClipboardBackend& b) { return b.read_image_fingerprint(); }, read_kind(kind));
}

fw::Result<std::optional<std::uint64_t>> Clipboard::owner_changes() {
  using R = fw::Result<std::optional<std::uint64_t>>;
  if (auto* error = std::get_if<std::string>(&clipboard_)) return R::fail(*error);
  auto& state = *std::get<std::unique_ptr<ClipboardState>>(clipboard_);
  if (state.shutting_down.load()) return R::fail(kClipboardShutdownText);
  // No watch is a success without a count, which callers can tell from a failed clipboard.
  if (!state.watch) return std::optional<std::uint64_t>();
  return state.watch->changes();
}

bool Clipboard::on_owner_change(std::function<void()> wake) {
  auto* opened = std::get_if<std::unique_ptr<ClipboardState>>(&clipboard_);
  if (!opened || !(*opened)->watch) return false;
  (*opened)->watch->on_change(std::move(wake));
  return true;
}

fw::Status Clipboard::write_text(const std::string& text) {
  return run_status([&](ClipboardBackend& b) { return b.write_text(text); });
}

fw::Status Clipboard::write_html(const std::string& html, const std::optional<std::string>& alt_text) {
  return run_status([&](ClipboardBackend& b) { return b.write_html(html, alt_text); });
}

fw::Status Clipboard::write_image(const ClipboardImage& image) {
  return run_status([&](ClipboardBackend& b) { return b.write_image(image); });
}

fw::Status Clipboard::clear() {
  return run_status([](ClipboardBackend& b) { return b.clear(); });
}

void Clipboard::shutdown() {
  auto* opened = std::get_if<std::unique_ptr<ClipboardState>>(&clipboard_);
  if (!opened) return;
  auto& state = **opened;
  state.shutting_down.store(true);
  // When the wait runs out the handle stays open under its current holder, and the flag set above
  // still refuses new operations.
  if (!lock_until(state, clock_, clock_.now() + kClipboardShutdownLockWait)) {
    host_log()->warn("Clipboard operation did not finish during shutdown; skipping state drop");
    return;
  }
  PoisoningGuard guard(state);
  if (state.poisoned) {
    host_log()->error("Clipboard state was poisoned during shutdown");
    state.poisoned = false;
  }
  state.handle.reset();  // closed while the lock is held
}

}  // namespace quillory
