#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard/external_target.h"
#include "clipboard/native_command.h"
#include "framework/result.h"

namespace quillory {

inline constexpr const char* kXdotoolPath = "/usr/bin/xdotool";

// The external program and the runner's world; tests point them at fakes.
struct XdotoolEnv {
  std::string program = kXdotoolPath;
  NativeRunnerEnv runner;
  std::uint32_t own_pid = 0;  // 0: the host's own process id
};

// Runs one xdotool invocation and keeps its output only on a zero exit;
// `what` names the operation in the two failure texts ("selection capture", "paste").
fw::Result<std::string> run_xdotool(const XdotoolEnv& env, std::vector<std::string> args, Deadline deadline,
                                    std::string_view what);

// Sends `keys` (e.g. "ctrl+v") to the window; `what` as in run_xdotool.
fw::Status send_keys_to_window(const XdotoolEnv& env, std::uint64_t window_id, const std::string& keys,
                               Deadline deadline, std::string_view what);

// The active window and its process id; refuses none, pid 0 and ourselves.
fw::Result<ExternalAppTarget> selection_capture_target(Deadline deadline, const XdotoolEnv& env = {});

}  // namespace quillory
