/*
 * Checks and cleans up values used when working with another application: decimal numbers, command
 * output, a target's process id and the time left. The functions keep no state and report failure
 * through the returned result, so they can be called in any order.
 */
#include "clipboard/external_target.h"

#include "clipboard/text_encoding.h"

namespace quillory {
namespace {

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

fw::Result<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max) {
  using R = fw::Result<std::uint64_t>;
  if (text.empty()) return R::fail("cannot parse integer from empty string");
  // One plus sign is dropped, so a lone "+" or a second one fails as an invalid digit.
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return R::fail("invalid digit found in string");
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return R::fail("invalid digit found in string");
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so value cannot wrap; max must be at least 9. With max 255 and
    // value 25, digit 5 passes (250 / 10 = 25) and digit 6 fails (249 / 10 = 24).
    if (value > (max - digit) / 10) return R::fail("number too large to fit in target type");
    value = value * 10 + digit;
  }
  return value;
}

std::string decode_command_text(const std::string& bytes) {
  auto text = repair_utf8(bytes);
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_white_space(text[begin])) ++begin;
  while (end > begin && is_white_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

fw::Status validate_external_selection_target_pid(std::uint32_t pid, std::uint32_t own_pid) {
  if (pid == 0) return fw::Status::fail(capture_text::kUnidentified, clipboard_kind::kCaptureNoTarget);
  if (pid == own_pid) return fw::Status::fail(capture_text::kSelfTarget, clipboard_kind::kCaptureOwnWindow);
  return fw::ok_status();
}

fw::Status selection_capture_remaining(Deadline deadline, const Clock& clock) {
  if (remaining_until(deadline, clock) == std::chrono::nanoseconds::zero())
    return fw::Status::fail(capture_text::kTimedOut, clipboard_kind::kCaptureTimedOut);
  return fw::ok_status();
}

}  // namespace quillory
