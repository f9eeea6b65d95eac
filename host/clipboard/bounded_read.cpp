/*
 * Runs clipboard reads on threads of their own, one at a time, with a gate deciding which may
 * start. A poll read is admitted or refused at once and then waited for only until its timeout; a
 * selection capture reserves priority and can wait for the running read to drain. Admission sets
 * the in-flight flag and the worker, or a failed start, clears it, so an admission must be
 * followed by exactly one finish.
 */
#include "clipboard/bounded_read.h"

#include <malloc.h>

#include <memory>
#include <stdexcept>

#include "clipboard/clipboard.h"
#include "clipboard/fingerprint.h"
#include "framework/app.h"

namespace quillory {

// Allocated and never deleted, so a read thread still running at process exit does not find the
// gate destroyed.
ClipboardReadGate& CLIPBOARD_READ_GATE = *new ClipboardReadGate;
std::condition_variable& CLIPBOARD_READ_GATE_DRAIN = CLIPBOARD_READ_GATE.drain;

void SelectionClipboardReadPriorityGuard::release() {
  // The pointer is emptied first, so a second release, or the destructor after an explicit one,
  // does nothing.
  if (auto* gate = std::exchange(gate_, nullptr)) gate->release_selection_priority();
}

bool ClipboardReadGate::try_admit_poll_read() {
  std::lock_guard lock(mutex_);
  if (state_.poll_read_in_flight || state_.selection_priority_reserved) return false;
  state_.poll_read_in_flight = true;
  return true;
}

bool ClipboardReadGate::admit_read_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // The flag is tested even when the deadline has already passed, so a free gate still admits.
  // Priority is not tested, because it holds back poll reads only.
  if (!drain.wait_until(lock, deadline, [&] { return !state_.poll_read_in_flight; })) return false;
  state_.poll_read_in_flight = true;
  return true;
}

void ClipboardReadGate::finish_read_worker() {
  std::lock_guard lock(mutex_);
  state_.poll_read_in_flight = false;
  drain.notify_all();
}

SelectionClipboardReadPriorityGuard ClipboardReadGate::reserve_selection_priority() {
  std::lock_guard lock(mutex_);
  state_.selection_priority_reserved = true;
  drain.notify_all();
  return SelectionClipboardReadPriorityGuard(this);
}

void ClipboardReadGate::release_selection_priority() {
  std::lock_guard lock(mutex_);
  state_.selection_priority_reserved = false;
  drain.notify_all();
}

ClipboardReadGateState ClipboardReadGate::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void finish_clipboard_read_worker() { CLIPBOARD_READ_GATE.finish_read_worker(); }

SelectionClipboardReadPriorityGuard reserve_selection_clipboard_read_priority() {
  return CLIPBOARD_READ_GATE.reserve_selection_priority();
}

fw::Result<std::future<fw::Result<std::string>>> start_clipboard_read_worker(ClipboardReadGate& gate,
                                                                             const ThreadStarter& start,
                                                                             const std::string& thread_name,
                                                                             ClipboardReader reader) {
  using Answer = fw::Result<std::string>;
  // Shared because std::function needs a copyable callable, while a promise can only be moved.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answer = promise->get_future();
  auto body = [promise, reader = std::move(reader), &gate]() mutable {
    std::optional<Answer> value;
    try {
      value.emplace(reader());
    } catch (...) {
      value.emplace(Answer::fail(read_text::kPanicked));
    }
    // Reopened before the answer is delivered, so a caller that starts its next read on receiving
    // this one is not refused because of it.
    gate.finish_read_worker();
    // Nobody waiting any more: the value is simply dropped with the state.
    promise->set_value(std::move(*value));
  };
  if (auto started = start(thread_name, std::move(body)); !started) {
    // The body will not run, so the admission is given back here; otherwise the gate would stay
    // closed to later reads.
    gate.finish_read_worker();
    return fw::Result<std::future<Answer>>::fail(read_text::kStartFailedPrefix + started.error());
  }
  return answer;
}

fw::Result<std::string> run_clipboard_read_with_timeout(ClipboardReader reader, const ClipboardReadOptions& options) {
  using Answer = fw::Result<std::string>;
  auto& gate = *options.gate;
  if (!gate.try_admit_poll_read()) return Answer::fail(read_text::kInFlight);
  auto started = start_clipboard_read_worker(gate, options.start, kPollReadThreadName, std::move(reader));
  if (!started) return Answer::fail(started.error());
  auto& answer = started.value();
  // Dropping a promise's future does not block, so this returns at once while the worker runs on.
  // With the default 500 ms, a read taking 800 ms fails here, and polls in the remaining 300 ms
  // get kInFlight.
  if (answer.wait_for(options.timeout) != std::future_status::ready) return Answer::fail(read_text::kTimedOut);
  try {
    return answer.get();
  } catch (const std::future_error&) {
    // Reached when the worker's body is destroyed without having set a value, which breaks the
    // promise.
    return Answer::fail(read_text::kDisconnected);
  }
}

fw::Result<std::string> read_clipboard_text(Clipboard& clipboard, ReadKind kind) { return clipboard.read_text(kind); }

fw::Result<std::string> read_clipboard_image_fingerprint(Clipboard& clipboard, ReadKind kind) {
  auto part = clipboard.read_image_fingerprint(kind);
  // Image reads free tens of MB; hand the pages back rather than keep them
  // in this thread's arena between polls.
  malloc_trim(0);
  return part;
}

namespace {
std::shared_ptr<Clipboard> registered_clipboard(fw::App& app) {
  auto clipboard = app.try_state<Clipboard>();
  if (!clipboard) throw std::runtime_error("clipboard component is not registered");
  return clipboard;
}
}  // namespace

// The temporary shared pointer lasts until the call returns, so the component stays alive during
// the read.
fw::Result<std::string> read_clipboard_text(fw::App& app) { return read_clipboard_text(*registered_clipboard(app)); }

fw::Result<std::string> read_clipboard_image_fingerprint(fw::App& app) {
  return read_clipboard_image_fingerprint(*registered_clipboard(app));
}

}  // namespace quillory
