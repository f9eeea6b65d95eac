#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "clipboard/backend.h"
#include "framework/result.h"

namespace quillory::x11 {

struct X11ClipboardOptions {
  // X display name; none means $DISPLAY.
  std::optional<std::string> display;
  // Longest wait for another client's answer; INCR progress restarts it.
  std::chrono::milliseconds owner_wait{1000};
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
