#include "clipboard/external_target.h"

#include <unistd.h>

#include "clipboard/text_encoding.h"

namespace quillory {
namespace {

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::uint32_t own_process_id(const XdotoolEnv& env) {
  return env.own_pid ? env.own_pid : static_cast<std::uint32_t>(::getpid());
}

}  // namespace

fw::Result<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max) {
  using R = fw::Result<std::uint64_t>;
  if (text.empty()) return R::fail("cannot parse integer from empty string");
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return R::fail("invalid digit found in string");
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return R::fail("invalid digit found in string");
    auto digit = static_cast<std::uint64_t>(c - '0');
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

fw::Result<std::string> run_xdotool(const XdotoolEnv& env, std::vector<std::string> args, Deadline deadline,
                                    std::string_view what) {
  using R = fw::Result<std::string>;
  auto ran = command_output_until(NativeCommand{env.program, std::move(args)}, deadline, env.runner);
  if (!ran) {
    return R::fail("Linux " + std::string(what) +
                   " requires xdotool on an X11 session. Install xdotool and relaunch under Xorg. (" +
                   ran.error().text + ")");
  }
  auto& output = ran.value();
  if (!output.success()) {
    return R::fail("Linux " + std::string(what) + " requires a working X11 session (xdotool failed: " +
                   decode_command_text(output.stderr_bytes) + ").");
  }
  return std::move(output.stdout_bytes);
}

fw::Status validate_external_selection_target_pid(std::uint32_t pid, std::uint32_t own_pid) {
  if (pid == 0) return capture_text::kUnidentified;
  if (pid == own_pid) return capture_text::kSelfTarget;
  return fw::ok_status();
}

fw::Status selection_capture_remaining(Deadline deadline, const Clock& clock) {
  if (remaining_until(deadline, clock) == std::chrono::nanoseconds::zero()) return capture_text::kTimedOut;
  return fw::ok_status();
}

fw::Result<ExternalAppTarget> selection_capture_target(Deadline deadline, const XdotoolEnv& env) {
  using R = fw::Result<ExternalAppTarget>;
  auto window_out = run_xdotool(env, {"getactivewindow"}, deadline, "selection capture");
  if (!window_out) return R::fail(window_out.error());
  auto window_id = parse_unsigned_decimal(decode_command_text(window_out.value()), UINT64_MAX);
  if (!window_id) {
    return R::fail(std::string(capture_text::kUnidentified) + " (xdotool returned an invalid window id: " +
                   window_id.error() + ").");
  }
  if (window_id.value() == 0) return R::fail(capture_text::kUnidentified);

  auto pid_out =
      run_xdotool(env, {"getwindowpid", std::to_string(window_id.value())}, deadline, "selection capture");
  if (!pid_out) return R::fail(pid_out.error());
  auto pid = parse_unsigned_decimal(decode_command_text(pid_out.value()), UINT32_MAX);
  if (!pid) {
    return R::fail(std::string(capture_text::kUnidentified) + " (xdotool returned an invalid process id: " +
                   pid.error() + ").");
  }
  auto target_pid = static_cast<std::uint32_t>(pid.value());
  if (auto refused = validate_external_selection_target_pid(target_pid, own_process_id(env))) return R::fail(*refused);
  if (auto late = selection_capture_remaining(deadline, *env.runner.clock)) return R::fail(*late);
  return ExternalAppTarget{window_id.value(), target_pid};
}

}  // namespace quillory
