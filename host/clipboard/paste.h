#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "clipboard/bounded_read.h"
#include "clipboard/external_target.h"
#include "clipboard/x11/primary_selection.h"
#include "clipboard/x11/xdotool.h"
#include "common/thread_starter.h"
#include "framework/json.h"
#include "framework/result.h"

namespace quillory {

inline constexpr std::chrono::milliseconds kPasteBudget{500};
inline constexpr const char* kPasteErrorEvent = "paste-error";
inline constexpr const char* kHideAndPasteTag = "HIDE_AND_PASTE";
inline constexpr const char* kPasteThreadName = "quillory-paste";
// How long the text stays offered on PRIMARY after the paste key went into a
// window of unknown kind: a terminal asks for it at once, an application that
// took CLIPBOARD never does.
inline constexpr std::chrono::milliseconds kUnknownKindPrimaryWait{150};

namespace paste_text {
inline constexpr const char* kNoTarget = "No external paste target became active after hiding Quillory";
inline constexpr const char* kTargetChanged = "The paste target changed before the native paste could start";
inline constexpr const char* kSetupClosedAfterHide = "Native setup closed before the paste target could be used";
inline constexpr const char* kThreadStartFailedPrefix = "Failed to start the paste thread: ";
inline constexpr const char* kPrimaryNotTaken =
    "The terminal did not take the Note from the selection its paste key inserts";
}  // namespace paste_text

// The main window as the paste needs it; the host's window controller
// implements it. wait_for_window_hidden runs on the paste thread.
class PasteWindowOps {
 public:
  virtual ~PasteWindowOps() = default;
  virtual fw::Status hide_app_for_focus_restore(const std::string& tag) = 0;
  virtual fw::Status wait_for_window_hidden(const std::string& tag) = 0;
};

// A paste key that inserts PRIMARY (xterm's Shift+Insert) needs the Note
// there: the text the page put on the clipboard is offered on PRIMARY too.
struct PrimaryPasteDeps {
  // Read on a thread of its own, under the clipboard read gate, for no
  // longer than the paste's deadline.
  ClipboardReader clipboard_text;
  // Empty: our own offer on $DISPLAY, taken by the target's client only.
  std::function<std::unique_ptr<PrimaryTextOffer>(std::string text, const ExternalAppTarget& target, Deadline)> offer;
};

using EventEmitter = std::function<fw::Status(const std::string& event, fw::Json payload)>;

struct PasteDeps {
  std::shared_ptr<PasteWindowOps> window;
  EventEmitter emit;
  XdotoolEnv xdotool;
  PrimaryPasteDeps primary;
  ThreadStarter start;                              // empty: a detached thread
  std::chrono::milliseconds budget = kPasteBudget;  // tests on a busy machine widen it
};

// The page command: hides the window and leaves the paste to a thread, whose
// failures arrive as "paste-error".
fw::Status hide_and_paste(const PasteDeps& deps);

// The paste thread's body: hide check, then the paste under NATIVE_SETUP_LOCK.
void verify_window_hidden_then_paste(const PasteDeps& deps);

fw::Result<ExternalAppTarget> capture_paste_target_after_hide(Deadline deadline, const XdotoolEnv& env);
fw::Status revalidate_paste_target(const ExternalAppTarget& target, Deadline deadline, const XdotoolEnv& env);
// The target's own paste key (a terminal's is not Ctrl+V), as real input.
fw::Status send_paste_to_target(const ExternalAppTarget& target, Deadline deadline, const XdotoolEnv& env,
                                const PrimaryPasteDeps& primary = {});
void emit_paste_error(const EventEmitter& emit, const std::string& text);

}  // namespace quillory
