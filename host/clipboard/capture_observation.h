#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "clipboard/bounded_read.h"
#include "clipboard/native_command.h"
#include "clipboard/x11/clipboard_owner.h"
#include "common/clock.h"
#include "common/thread_starter.h"
#include "framework/result.h"

namespace fw {
class App;
}

namespace quillory {

inline constexpr const char* kX11QueryThreadName = "quillory-x11-query";

// The clipboard as one moment of a selection capture sees it.
struct ClipboardCaptureObservation {
  std::optional<std::string> text;            // absent: no text on the clipboard
  std::optional<std::uint32_t> owner_window;  // 0 (no owner) is a present value
  std::optional<std::uint32_t> source_pid;    // the owner's _NET_WM_PID, when usable
};

// True while an X11 query thread runs; a stuck X server then costs one
// thread, not one per observation.
extern std::atomic<bool>& X11_QUERY_IN_FLIGHT;

using X11Query = std::function<std::optional<std::uint32_t>(const std::optional<std::string>& display, Deadline)>;

struct ObservationDeps {
  ClipboardReader read_text;  // the clipboard component's text read
  ClipboardReadGate* gate = &CLIPBOARD_READ_GATE;
  ThreadStarter start = default_thread_starter();
  Clock* clock = &system_clock();
  std::optional<std::string> display;  // none: $DISPLAY
  std::atomic<bool>* x11_query_in_flight = &X11_QUERY_IN_FLIGHT;
  X11Query owner_query = x11_clipboard_owner_until;
  X11Query pid_query = clipboard_source_pid_until;
};

// The clipboard's text through the app's clipboard component.
ObservationDeps observation_deps(fw::App& app);

// Text under the shared read gate, then owner and pid on query threads of
// their own; every wait ends at the deadline.
fw::Result<ClipboardCaptureObservation> read_clipboard_capture_observation(const ObservationDeps& deps,
                                                                           Deadline deadline);

// Runs one query on a "quillory-x11-query" thread if none is running.
std::optional<std::uint32_t> run_x11_query_until(const ObservationDeps& deps, const X11Query& query, Deadline deadline);

}  // namespace quillory
