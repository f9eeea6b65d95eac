#include "clipboard/x11/xdotool.h"

#include <unistd.h>

namespace quillory {
namespace {

std::uint32_t own_process_id(const XdotoolEnv& env) {
  return env.own_pid ? env.own_pid : static_cast<std::uint32_t>(::getpid());
}

}  // namespace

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

fw::Status send_keys_to_window(const XdotoolEnv& env, std::uint64_t window_id, const std::string& keys,
                               Deadline deadline, std::string_view what) {
  auto pressed = run_xdotool(env, {"key", "--window", std::to_string(window_id), keys}, deadline, what);
  if (!pressed) return pressed.error();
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
