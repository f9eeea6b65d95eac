/*
 * Writes the files that steer the fake xdotool and builds an environment whose window and process
 * answers come from the same directory. The callbacks open their files at each call, so a test can
 * change an answer after env() was taken. They hold a copy of the path, not of the object, so the
 * directory must outlive their use.
 */
#include "native_fakes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace nativetest {

FakeXdotool::FakeXdotool() {
  // The fake looks for its files beside argv[0], which is this link, so each instance has its own
  // state.
  std::filesystem::create_symlink(QUILLORY_FAKE_XDOTOOL, dir_.path() / "xdotool");
  set_active_window("4242\n");
  set_window_pid("31337\n");
  set_process(false, "fake-app");
}

void FakeXdotool::fail_active_window(int code, const std::string& stderr_text) const {
  // The text goes first because the exit file is what switches the failure on.
  dir_.write("active_stderr", stderr_text);
  dir_.write("active_exit", std::to_string(code));
}

void FakeXdotool::fail_key(int code, const std::string& stderr_text) const {
  dir_.write("key_stderr", stderr_text);
  dir_.write("key_exit", std::to_string(code));
}

std::vector<std::string> FakeXdotool::calls() const {
  std::vector<std::string> lines;
  std::istringstream in(dir_.read("calls"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

quillory::XdotoolEnv FakeXdotool::env() const {
  quillory::XdotoolEnv env;
  env.program = (dir_.path() / "xdotool").string();
  env.runner.temp_dir = out_.path();
  env.window_facts = [dir = dir_.path()](std::uint64_t, quillory::Deadline) {
    quillory::WindowFacts facts;
    std::ifstream in(dir / "class");
    quillory::WindowClass found;
    if (std::getline(in, found.instance) && std::getline(in, found.name)) facts.window_class = found;
    // This pid is fixed and does not follow set_window_pid().
    if (std::filesystem::exists(dir / "process")) facts.client_pid = 31337;
    return facts;
  };
  env.process_facts = [dir = dir_.path()](std::uint32_t) -> std::optional<quillory::ProcessFacts> {
    std::ifstream in(dir / "process");
    std::string pty;
    quillory::ProcessFacts facts;
    // An unreadable process has one line only, so the second read fails and the facts are unknown
    // although the window still names a pid.
    if (!std::getline(in, pty) || !std::getline(in, facts.program)) return std::nullopt;
    facts.holds_pty_master = pty == "pty";
    return facts;
  };
  env.wait_keys_released = [](quillory::Deadline) { return quillory::KeyboardHold{true, {}}; };
  return env;
}

}  // namespace nativetest
