#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "clipboard/bounded_read.h"
#include "clipboard/capture_observation.h"
#include "clipboard/external_target.h"
#include "clipboard/paste.h"
#include "clipboard/x11/primary_selection.h"
#include "clipboard/x11/xdotool.h"
#include "common/thread_starter.h"
#include "framework/result.h"

namespace fw {
class App;
}

namespace quillory {

inline constexpr std::chrono::milliseconds kSelectionCaptureBudget{750};
inline constexpr std::chrono::milliseconds kSelectionCaptureRereadStep{20};
inline constexpr const char* kSelectionCaptureThreadName = "quillory-selection-capture";
inline constexpr const char* kCaptureSelectionEvent = "capture-selection-as-note";
inline constexpr const char* kSelectionCaptureErrorEvent = "selection-capture-error";
inline constexpr std::chrono::milliseconds kNativeQuiesceLimit{2000};
inline constexpr const char* kQuiesceDeadlineText =
    "Native selection capture did not quiesce before the shutdown deadline";
inline constexpr const char* kQuiesceFailedPrefix = "Failed to quiesce native selection capture: ";

// What one capture needs of the world; selection_capture_deps gives the real one.
struct SelectionCaptureDeps {
  std::function<fw::Result<ExternalAppTarget>(Deadline)> target;
  std::function<fw::Result<ClipboardCaptureObservation>(Deadline)> observe;
  std::function<fw::Status(const ExternalAppTarget&, Deadline)> send_copy;
  // The target's kind; empty: an ordinary application (copied with Ctrl+C).
  std::function<TargetKeys(const ExternalAppTarget&, Deadline)> keys;
  // The selection of a target that gets no copy key (a terminal), read from
  // PRIMARY when the target owns it; then put on the clipboard, as the copy
  // it stands for would have (empty: left as it is).
  std::function<PrimarySelection(const ExternalAppTarget&, Deadline)> read_primary;
  std::function<fw::Status(const std::string&)> write_clipboard;
  std::function<SelectionClipboardReadPriorityGuard()> reserve_read_priority =
      reserve_selection_clipboard_read_priority;
  EventEmitter emit;
  ThreadStarter start = default_thread_starter();
  Clock* clock = &system_clock();
  std::chrono::milliseconds budget = kSelectionCaptureBudget;  // tests on a busy machine widen it
};

SelectionCaptureDeps selection_capture_deps(fw::App& app, const XdotoolEnv& xdotool = {});
// The same with the clipboard's text read and the emitter given.
SelectionCaptureDeps selection_capture_deps(ClipboardReader read_text, EventEmitter emit,
                                            const XdotoolEnv& xdotool = {});

// Alt+S, called by the shortcut handler with NATIVE_SETUP_LOCK held: admits
// one capture at a time and runs it on its own worker thread.
void capture_selection_as_note(const SelectionCaptureDeps& deps);
void run_selection_capture_worker(const SelectionCaptureDeps& deps, Deadline deadline);

// Presses Ctrl+C as real input once the user's keys are up and the target
// is still the active window.
fw::Status send_copy_shortcut(const ExternalAppTarget& target, Deadline deadline, const XdotoolEnv& env);

// Counts the capture as owed by the page before sending it.
void emit_selection_capture_event(const EventEmitter& emit, const std::string& text);
void finish_selection_capture_worker();
// Lowers the owed count; false when nothing was owed.
bool acknowledge_selection_capture_renderer_event();
// Stops admitting captures and waits for the running one and every owed
// acknowledgement; false when `limit` passes first.
bool quiesce_selection_capture_workers(std::chrono::milliseconds limit = kNativeQuiesceLimit);

// Captures sent to a page that is now being replaced can never be answered;
// forgets them and wakes a waiting quiesce. Answers how many were dropped.
std::uint64_t drop_unacknowledged_selection_captures();

// Page commands.
fw::Status acknowledge_selection_capture(bool handled);
fw::Status quiesce_native_selection_capture(std::chrono::milliseconds limit = kNativeQuiesceLimit);

// True when the text holds nothing but white space (Unicode's).
bool is_blank_text(const std::string& text);

}  // namespace quillory
