#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>

#include "clipboard/clipboard.h"
#include "common/thread_starter.h"
#include "framework/result.h"

namespace fw {
class App;
}

namespace quillory {

inline constexpr std::chrono::milliseconds kClipboardReadTimeout{500};
inline constexpr const char* kPollReadThreadName = "quillory-clipboard-poll";
inline constexpr const char* kSelectionReadThreadName = "quillory-clipboard-read";

namespace read_text {
inline constexpr const char* kInFlight = "clipboard read worker already in flight";
inline constexpr const char* kStartFailedPrefix = "Failed to start clipboard read worker: ";
inline constexpr const char* kTimedOut = "clipboard read timed out";
inline constexpr const char* kDisconnected = "clipboard read worker disconnected";
inline constexpr const char* kPanicked = "clipboard plugin panicked";
}  // namespace read_text

struct ClipboardReadGateState {
  bool poll_read_in_flight = false;
  bool selection_priority_reserved = false;
};

class ClipboardReadGate;

// Held by a selection capture for its whole run; poll reads are refused
// until it is released.
class SelectionClipboardReadPriorityGuard {
 public:
  explicit SelectionClipboardReadPriorityGuard(ClipboardReadGate* gate) : gate_(gate) {}
  SelectionClipboardReadPriorityGuard(SelectionClipboardReadPriorityGuard&& other) noexcept
      : gate_(std::exchange(other.gate_, nullptr)) {}
  SelectionClipboardReadPriorityGuard& operator=(SelectionClipboardReadPriorityGuard&&) = delete;
  ~SelectionClipboardReadPriorityGuard() { release(); }
  void release();

 private:
  ClipboardReadGate* gate_;
};

// Admits one clipboard read thread at a time and lets a selection capture
// hold poll reads back. The mutex is held only to test and set the flags.
class ClipboardReadGate {
 public:
  // A poll read: refused at once while a read runs or a capture holds priority.
  bool try_admit_poll_read();
  // A capture's read: waits for a running read to finish, until `deadline`.
  bool admit_read_until(std::chrono::steady_clock::time_point deadline);
  // Called by the read thread once it has its answer, before handing it back.
  void finish_read_worker();
  SelectionClipboardReadPriorityGuard reserve_selection_priority();
  ClipboardReadGateState state() const;

  std::condition_variable drain;

 private:
  friend class SelectionClipboardReadPriorityGuard;
  void release_selection_priority();
  mutable std::mutex mutex_;
  ClipboardReadGateState state_;
};

extern ClipboardReadGate& CLIPBOARD_READ_GATE;
extern std::condition_variable& CLIPBOARD_READ_GATE_DRAIN;

void finish_clipboard_read_worker();
SelectionClipboardReadPriorityGuard reserve_selection_clipboard_read_priority();

using ClipboardReader = std::function<fw::Result<std::string>()>;

// Starts an admitted read on its own named thread. The thread turns an
// escaping exception into "clipboard plugin panicked", reopens the gate and
// only then answers. A start failure reopens the gate and gives its text.
fw::Result<std::future<fw::Result<std::string>>> start_clipboard_read_worker(ClipboardReadGate& gate,
                                                                             const ThreadStarter& start,
                                                                             const std::string& thread_name,
                                                                             ClipboardReader reader);

struct ClipboardReadOptions {
  ClipboardReadGate* gate = &CLIPBOARD_READ_GATE;
  ThreadStarter start = default_thread_starter();
  std::chrono::milliseconds timeout = kClipboardReadTimeout;
};

// One poll read on a "quillory-clipboard-poll" thread, answered within the
// timeout. A late answer is dropped; the gate stays closed until it comes.
fw::Result<std::string> run_clipboard_read_with_timeout(ClipboardReader reader,
                                                        const ClipboardReadOptions& options = {});

// The poller's two readers. The image reader answers the image part, or ""
// for an image outside the size and length test; the hash runs here, on the
// read thread, so pixels never travel back. The poller's own reads are
// ReadKind::Poll: a write takes the clipboard from them.
fw::Result<std::string> read_clipboard_text(Clipboard& clipboard, ReadKind kind = ReadKind::Asked);
fw::Result<std::string> read_clipboard_image_fingerprint(Clipboard& clipboard, ReadKind kind = ReadKind::Asked);
// Same, through the component registered with the app; a missing component
// throws (a read thread reports it as panicked).
fw::Result<std::string> read_clipboard_text(fw::App& app);
fw::Result<std::string> read_clipboard_image_fingerprint(fw::App& app);

}  // namespace quillory
