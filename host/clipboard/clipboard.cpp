#include "clipboard/clipboard.h"

#include <exception>

#include "common/host_log.h"

namespace quillory {
namespace {

// Holds the busy lock; an exception unwinding through it leaves the poisoned
// mark for the next holder.
class PoisoningGuard {
 public:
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

bool lock_until(ClipboardState& state, Clock& clock, Clock::time_point deadline) {
  while (!state.mutex.try_lock()) {
    if (clock.now() >= deadline) return false;
    clock.sleep_for(kClipboardLockRetryStep);
  }
  return true;
}

}  // namespace

Clipboard::Clipboard(Opened opened, Clock& clock) : clock_(clock) {
  if (opened) {
    auto state = std::make_unique<ClipboardState>();
    state->handle = std::move(opened.value());
    clipboard_ = std::move(state);
  } else {
    clipboard_ = opened.error();
  }
}

template <class T>
fw::Result<T> Clipboard::run(const std::function<fw::Result<T>(ClipboardBackend&)>& op) {
  if (auto* error = std::get_if<std::string>(&clipboard_)) return fw::Result<T>::fail(*error);
  auto& state = *std::get<std::unique_ptr<ClipboardState>>(clipboard_);
  const auto deadline = clock_.now() + kClipboardLockWait;
  if (state.shutting_down.load()) return fw::Result<T>::fail(kClipboardShutdownText);
  if (!lock_until(state, clock_, deadline)) return fw::Result<T>::fail(kClipboardBusyText);
  PoisoningGuard guard(state);
  if (state.poisoned) {
    host_log()->error("Clipboard state was poisoned; recovering the clipboard handle");
    state.poisoned = false;
  }
  if (state.shutting_down.load() || !state.handle) return fw::Result<T>::fail(kClipboardShutdownText);
  return op(*state.handle);
}

fw::Status Clipboard::run_status(const std::function<fw::Status(ClipboardBackend&)>& op) {
  auto result = run<bool>([&](ClipboardBackend& backend) -> fw::Result<bool> {
    if (auto error = op(backend)) return fw::Result<bool>::fail(*error);
    return true;
  });
  if (!result) return result.error();
  return fw::ok_status();
}

fw::Result<std::string> Clipboard::read_text() {
  return run<std::string>([](ClipboardBackend& b) { return b.read_text(); });
}

fw::Result<ClipboardImage> Clipboard::read_image() {
  return run<ClipboardImage>([](ClipboardBackend& b) { return b.read_image(); });
}

fw::Result<std::string> Clipboard::read_image_fingerprint() {
  return run<std::string>([](ClipboardBackend& b) { return b.read_image_fingerprint(); });
}

fw::Result<std::optional<std::uint64_t>> Clipboard::owner_changes() {
  return run<std::optional<std::uint64_t>>(
      [](ClipboardBackend& b) -> fw::Result<std::optional<std::uint64_t>> { return b.owner_changes(); });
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
