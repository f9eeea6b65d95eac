#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "clipboard/backend.h"
#include "framework/result.h"

namespace quillory::x11 {

// The largest text taken from another client; a larger one is refused whole.
inline constexpr std::uint64_t kMaxClipboardTextBytes = 16 * 1024 * 1024;
inline constexpr const char* kClipboardTextTooLarge = "the clipboard text is too large (over 16 MiB)";

// Requests for our CLIPBOARD waiting to be answered, per client (the
// resource-id base all of a client's windows share) and in all. A client
// with nothing waiting is always taken in; past either bound the newest
// request of the longest queue is refused at once (property None). Every
// request is answered, a flood costs bounded memory, and a client asking
// from many windows still gets no more than one client's share.
inline constexpr std::size_t kMaxQueuedRequestsPerClient = 16;
inline constexpr std::size_t kMaxQueuedRequests = 256;
// Outgoing INCR transfers one requestor may have going at once.
inline constexpr std::size_t kMaxTransfersPerRequestor = 8;

// What the serving thread did with the requests it took; read from any thread.
struct X11ServingStats {
  std::atomic<std::uint64_t> taken{0};     // every SelectionRequest read from the X server
  std::atomic<std::uint64_t> answered{0};  // with the data or a plain None
  std::atomic<std::uint64_t> refused{0};   // None for asking beyond the queue
  std::atomic<std::size_t> queued_peak{0};
};

struct X11ClipboardOptions {
  // X display name; none means $DISPLAY.
  std::optional<std::string> display;
  // Longest wait for another client's answer; INCR progress restarts it.
  std::chrono::milliseconds owner_wait{1000};
  // Longest a whole read from another client may take, however steadily a
  // slow owner keeps sending: the busy lock is held for no longer.
  std::chrono::milliseconds transfer_deadline{3000};
  // A stalled outgoing INCR transfer is abandoned after this long.
  std::chrono::milliseconds incr_send_timeout{5000};
  // Watch CLIPBOARD ownership through XFixes, so pollers can tell an
  // unchanged clipboard without reading it. Off: owner_changes() is none.
  bool watch_owner = true;
  // Counted into when given.
  std::shared_ptr<X11ServingStats> serving_stats;
  // Runs on the serving thread just before each wait for the X server
  // (tests hold the thread there).
  std::function<void()> before_serving_wait;
};

// Our own CLIPBOARD selection client: one connection and unmapped window that
// own and serve the selection from a thread of their own, and one that reads.
fw::Result<std::unique_ptr<ClipboardBackend>> open_x11_clipboard(const X11ClipboardOptions& options = {});

}  // namespace quillory::x11
