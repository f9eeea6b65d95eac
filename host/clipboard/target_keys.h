#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quillory {

// A window's WM_CLASS: the instance name and the class name.
struct WindowClass {
  std::string instance;
  std::string name;
};

// What the X server tells of a window's kind.
struct WindowFacts {
  std::optional<WindowClass> window_class;  // none: no WM_CLASS, or no answer in time
  // The X server's own record of the process behind the window's client
  // (X-Resource); none for a remote client or no answer in time.
  std::optional<std::uint32_t> client_pid;
};

// What /proc tells of that process.
struct ProcessFacts {
  // It holds a pseudo-terminal's master end: a terminal, whatever its class.
  bool holds_pty_master = false;
  std::string program;  // its executable's file name
};

// None when the process's open files cannot be listed (gone, or another user's).
std::optional<ProcessFacts> process_facts(std::uint32_t pid, const std::filesystem::path& proc = "/proc");

// How to paste into and copy from one kind of application.
struct TargetKeys {
  std::string paste = "ctrl+v";
  // Empty: no copy key may be sent; the selection is read from PRIMARY.
  std::string copy = "ctrl+c";
  // The paste key inserts PRIMARY, not CLIPBOARD: the text must be offered there first.
  bool paste_from_primary = false;
  // Ctrl+C interrupts the program running in it.
  bool terminal = false;
};

// A terminal is a window whose process holds a pseudo-terminal, or one the
// table knows by its class or program; the table gives its paste key, and an
// unlisted terminal gets the most common one, Ctrl+Shift+V. A window of
// which neither the class nor the process is known gets no copy key.
TargetKeys target_keys_for(const std::optional<WindowClass>& window_class, const std::optional<ProcessFacts>& process);

}  // namespace quillory
