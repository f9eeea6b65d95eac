#include "clipboard/x11/xdotool.h"

#include <unistd.h>

#include "clipboard/x11/keyboard_state.h"
#include "clipboard/x11/window_facts.h"
#include "common/host_log.h"

namespace quillory {
namespace {

std::uint32_t own_process_id(const XdotoolEnv& env) {
  return env.own_pid ? env.own_pid : static_cast<std::uint32_t>(::getpid());
}

// One xdotool run: the held modifier keys let go, then `keys` pressed.
std::vector<std::string> key_run_args(const std::vector<std::uint8_t>& held_modifiers, const std::string& keys) {
  // Held modifiers are let go by keycode, the very keys that are down, and
  // never pressed again: the user may let go of them while the run goes, and
  // a modifier pressed back then stays held (Alt+click becomes a window move).
  std::vector<std::string> args;
  for (auto code : held_modifiers) {
    // xdotool reads a lone digit as that digit's key, not as a keycode.
    if (code < 10) continue;
    if (args.empty()) args.emplace_back("keyup");
    args.push_back(std::to_string(code));
  }
  args.emplace_back("key");
  args.push_back(keys);
  return args;
}

}  // namespace

fw::Result<std::string> run_xdotool(const XdotoolEnv& env, std::vector<std::string> args, Deadline deadline,
                                    std::string_view what) {
  using R = fw::Result<std::string>;
  auto ran = command_output_until(NativeCommand{env.program, std::move(args)}, deadline, env.runner);
  if (!ran) {
    return R::fail("Linux " + std::string(what) +
                       " requires xdotool on an X11 session. Install xdotool and relaunch under Xorg. (" +
                       ran.error().text + ")",
                   clipboard_kind::kNeedsX11);
  }
  auto& output = ran.value();
  if (!output.success()) {
    return R::fail("Linux " + std::string(what) + " requires a working X11 session (xdotool failed: " +
                       decode_command_text(output.stderr_bytes) + ").",
                   clipboard_kind::kNeedsX11);
  }
  return std::move(output.stdout_bytes);
}

fw::Status send_keys_to_target(const XdotoolEnv& env, const std::string& keys, Deadline deadline, std::string_view what,
                               const std::function<fw::Status()>& recheck) {
  // Still held at the deadline: the check or the key run below reports the deadline.
  const auto hold =
      env.wait_keys_released ? env.wait_keys_released(deadline) : wait_for_keys_released(std::nullopt, deadline);
  if (auto changed = recheck(); !changed) return changed;
  auto pressed = run_xdotool(env, key_run_args(hold.modifiers, keys), deadline, what);
  if (pressed) return fw::ok_status();
  // Killed at the deadline or failed half-way: its key-downs may be all that reached the server.
  release_keys(env, keys);
  return fw::Status::fail(pressed.error(), pressed.kind());
}

void release_keys(const XdotoolEnv& env, const std::string& keys) {
  const Deadline deadline = env.runner.clock->now() + kKeyReleaseBudget;
  auto released = command_output_until(NativeCommand{env.program, {"keyup", keys}}, deadline, env.runner);
  if (!released) {
    host_log()->warn("[NATIVE_KEYS] Could not release {}: {}", keys, released.error().text);
  } else if (!released.value().success()) {
    host_log()->warn("[NATIVE_KEYS] Could not release {}: {}", keys,
                     decode_command_text(released.value().stderr_bytes));
  }
}

TargetKeys target_keys(const XdotoolEnv& env, const ExternalAppTarget& target, Deadline deadline) {
  auto facts = env.window_facts ? env.window_facts(target.window_id, deadline)
                                : window_facts_until(std::nullopt, target.window_id, deadline);
  std::optional<ProcessFacts> process;
  if (facts.client_pid) {
    process = env.process_facts ? env.process_facts(*facts.client_pid) : process_facts(*facts.client_pid);
  }
  return target_keys_for(facts.window_class, process);
}

fw::Result<ExternalAppTarget> selection_capture_target(Deadline deadline, const XdotoolEnv& env) {
  using R = fw::Result<ExternalAppTarget>;
  auto window_out = run_xdotool(env, {"getactivewindow"}, deadline, "selection capture");
  if (!window_out) return R::fail(window_out.error(), window_out.kind());
  auto window_id = parse_unsigned_decimal(decode_command_text(window_out.value()), UINT64_MAX);
  if (!window_id) {
    return R::fail(std::string(capture_text::kUnidentified) +
                       " (xdotool returned an invalid window id: " + window_id.error() + ").",
                   clipboard_kind::kCaptureNoTarget);
  }
  if (window_id.value() == 0) return R::fail(capture_text::kUnidentified, clipboard_kind::kCaptureNoTarget);

  auto pid_out = run_xdotool(env, {"getwindowpid", std::to_string(window_id.value())}, deadline, "selection capture");
  if (!pid_out) return R::fail(pid_out.error(), pid_out.kind());
  auto pid = parse_unsigned_decimal(decode_command_text(pid_out.value()), UINT32_MAX);
  if (!pid) {
    return R::fail(
        std::string(capture_text::kUnidentified) + " (xdotool returned an invalid process id: " + pid.error() + ").",
        clipboard_kind::kCaptureNoTarget);
  }
  auto target_pid = static_cast<std::uint32_t>(pid.value());
  if (auto valid = validate_external_selection_target_pid(target_pid, own_process_id(env)); !valid)
    return R::fail(valid.error(), valid.kind());
  if (auto late = selection_capture_remaining(deadline, *env.runner.clock); !late)
    return R::fail(late.error(), late.kind());
  return ExternalAppTarget{window_id.value(), target_pid};
}

}  // namespace quillory
