#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "clipboard/backend.h"
#include "framework/result.h"

namespace quillory::x11 {

// The largest text taken from another client; a larger one is refused whole.
inline constexpr std::uint64_t kMaxClipboardTextBytes = 16 * 1024 * 1024;
inline constexpr const char* kClipboardTextTooLarge = "the clipboard text is too large (over 16 MiB)";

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
};

// Our own CLIPBOARD selection client: one connection and unmapped window that
// own and serve the selection from a thread of their own, and one that reads.
fw::Result<std::unique_ptr<ClipboardBackend>> open_x11_clipboard(const X11ClipboardOptions& options = {});

}  // namespace quillory::x11
