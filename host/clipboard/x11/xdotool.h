#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard/external_target.h"
#include "clipboard/native_command.h"
#include "clipboard/target_keys.h"
#include "clipboard/x11/keyboard_state.h"
#include "framework/result.h"

namespace quillory {

inline constexpr const char* kXdotoolPath = "/usr/bin/xdotool";
// Keys left down by a failed key run are released within this, whatever is
// left of the operation's own deadline.
inline constexpr std::chrono::milliseconds kKeyReleaseBudget{300};

using WindowFactsQuery = std::function<WindowFacts(std::uint64_t window_id, Deadline)>;
using ProcessFactsQuery = std::function<std::optional<ProcessFacts>(std::uint32_t pid)>;

// The external program and the runner's world; tests point them at fakes.
struct XdotoolEnv {
  std::string program = kXdotoolPath;
  NativeRunnerEnv runner;
  std::uint32_t own_pid = 0;        // 0: the host's own process id
  WindowFactsQuery window_facts;    // empty: asks $DISPLAY
  ProcessFactsQuery process_facts;  // empty: reads /proc
  // Waits for the user's keys (modifiers aside) to be up and tells which
  // modifier keys are still down; empty: asks $DISPLAY.
  std::function<KeyboardHold(Deadline)> wait_keys_released;
};

// Runs one xdotool invocation and keeps its output only on a zero exit;
// `what` names the operation in the two failure texts ("selection capture", "paste").
fw::Result<std::string> run_xdotool(const XdotoolEnv& env, std::vector<std::string> args, Deadline deadline,
                                    std::string_view what);

// Presses `keys` (e.g. "ctrl+v") as real input (XTEST) into the focused
// window, the verified target: applications ignore synthetic events sent to a
// window. Pressed once the user's other keys are up (the shortcut's key holds
// the keyboard until then), and only if `recheck` then still finds the target
// active (the user may have clicked elsewhere meanwhile): its failure is the
// result and no key goes in. Modifiers the user still holds (Alt of Alt+S)
// are released before the press and never pressed again. A run that fails
// releases the chord's keys, so none is left held down in the X server.
// `what` as in run_xdotool.
fw::Status send_keys_to_target(const XdotoolEnv& env, const std::string& keys, Deadline deadline, std::string_view what,
                               const std::function<fw::Status()>& recheck);

// Key-ups for every key of the chord, on a budget of their own.
void release_keys(const XdotoolEnv& env, const std::string& keys);

// The paste and copy keys of the target's kind of application.
TargetKeys target_keys(const XdotoolEnv& env, const ExternalAppTarget& target, Deadline deadline);

// The active window and its process id; refuses none, pid 0 and ourselves.
fw::Result<ExternalAppTarget> selection_capture_target(Deadline deadline, const XdotoolEnv& env = {});

}  // namespace quillory
