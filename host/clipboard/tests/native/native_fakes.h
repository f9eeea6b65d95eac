#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "clipboard/x11/xdotool.h"
#include "framework/testing/fake_app.h"

namespace nativetest {

using fw::testing::TempDir;

// A stand-in for xdotool driven by files beside it: what getactivewindow
// and getwindowpid print, how a key press ends, and a log of every call.
class FakeXdotool {
 public:
  FakeXdotool();
  void set_active_window(const std::string& output) const { dir_.write("active", output); }
  void set_window_pid(const std::string& output) const { dir_.write("pid", output); }
  void fail_active_window(int code, const std::string& stderr_text) const;
  void fail_key(int code, const std::string& stderr_text) const;
  // getactivewindow prints this after the next key press.
  void switch_active_window_on_key(const std::string& output) const { dir_.write("after_key", output); }
  void delay_key(double seconds) const { dir_.write("key_delay", std::to_string(seconds)); }
  // The WM_CLASS env().window_facts reports for every window (none by default).
  void set_window_class(const std::string& instance, const std::string& name) const {
    dir_.write("class", instance + '\n' + name);
  }
  // What /proc tells of every window's process: by default a known process
  // without a pseudo-terminal; forget_process() makes it unknown (no pid).
  void set_process(bool holds_pty_master, const std::string& program) const {
    dir_.write("process", std::string(holds_pty_master ? "pty" : "-") + '\n' + program);
  }
  void forget_process() const { std::filesystem::remove(dir_.path() / "process"); }
  // The X server names the process, but /proc does not show it (another user's, hidepid).
  void set_process_unreadable() const { dir_.write("process", "unreadable"); }
  std::vector<std::string> calls() const;
  void clear_calls() const { std::filesystem::remove(dir_.path() / "calls"); }
  // Runs it with its output files in their own directory (see output_dir()).
  quillory::XdotoolEnv env() const;
  const TempDir& output_dir() const { return out_; }

 private:
  TempDir dir_;
  TempDir out_;
};

}  // namespace nativetest
