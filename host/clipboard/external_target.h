#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "clipboard/clipboard_kinds.h"
#include "clipboard/native_command.h"
#include "framework/result.h"

namespace quillory {

namespace capture_text {
inline constexpr const char* kSelfTarget = "Select text in another app before capturing it as a Note";
inline constexpr const char* kUnidentified = "Unable to identify the active app for selection capture";
inline constexpr const char* kTimedOut = "Selection capture timed out before the clipboard change could be verified.";
inline constexpr const char* kActiveAppChanged = "The active app changed before selection capture could start";
// A terminal's selection is read from PRIMARY, which any app can take from it.
inline constexpr const char* kTerminalSelectionTaken =
    "Another app has taken the terminal's selection; select the text in the terminal again before capturing it as a "
    "Note";
inline constexpr const char* kTerminalSelectionTooLarge =
    "The text selected in the terminal is too large to capture as a Note (over 16 MiB)";
}  // namespace capture_text

// The application to paste into or copy from.
struct ExternalAppTarget {
  std::uint64_t window_id = 0;
  std::uint32_t pid = 0;
  bool operator==(const ExternalAppTarget&) const = default;
};

// Unsigned decimal with an optional "+": fails with the integer parser's
// texts ("cannot parse integer from empty string", "invalid digit found in
// string", "number too large to fit in target type").
fw::Result<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max);

// Decoded as UTF-8 (ill-formed sequences replaced) and trimmed of white space.
std::string decode_command_text(const std::string& bytes);

fw::Status validate_external_selection_target_pid(std::uint32_t pid, std::uint32_t own_pid);
fw::Status selection_capture_remaining(Deadline deadline, const Clock& clock);

}  // namespace quillory
