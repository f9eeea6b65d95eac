#pragma once

namespace quillory::clipboard_kind {

// The kinds the clipboard's failures carry to the page (fw::Status::kind), for
// the failures it answers itself rather than as errors. The text beside each
// is for the log.
inline constexpr const char* kNoContent = "no-content";         // nothing in the asked format, or none at all
inline constexpr const char* kUnconvertible = "unconvertible";  // the owner's data could not be converted

// No xdotool, or no X11 session for it: a paste or capture cannot send keys.
inline constexpr const char* kNeedsX11 = "needs-x11";

// A selection capture that found nothing to capture, and why.
inline constexpr const char* kCaptureTimedOut = "timed-out";              // no new selection before the deadline
inline constexpr const char* kCaptureOwnWindow = "own-window";            // the active window is ours
inline constexpr const char* kCaptureNoTarget = "no-target";              // no active app, or it changed meanwhile
inline constexpr const char* kCaptureSelectionTaken = "selection-taken";  // another app took the terminal's PRIMARY
inline constexpr const char* kCaptureTooLarge = "too-large";              // the selection is past the bound

}  // namespace quillory::clipboard_kind
