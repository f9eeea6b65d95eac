#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/clock.h"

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

// The terminal check looks at no more of the process's open files than
// these (a terminal opens its pseudo-terminal early; a process may hold
// tens of thousands): past either bound the process counts as unreadable.
inline constexpr std::size_t kMaxDescriptorsInspected = 1024;
inline constexpr std::chrono::milliseconds kTerminalCheckBudget{20};

// None when the process cannot be read: gone, hidden (hidepid), another
// user's, one whose open files we may not follow, or past the bounds above.
std::optional<ProcessFacts> process_facts(std::uint32_t pid, const std::filesystem::path& proc = "/proc",
                                          const Clock& clock = system_clock());

// How to paste into and copy from one kind of application.
struct TargetKeys {
  std::string paste = "ctrl+v";
  // Empty: no copy key may be sent; the selection is read from PRIMARY.
  std::string copy = "ctrl+c";
  // The paste key inserts PRIMARY, not CLIPBOARD: the text must be offered there first.
  bool paste_from_primary = false;
  // Ctrl+C interrupts the program running in it.
  bool terminal = false;
  // Its process could not be read, so it may be a terminal or not: its paste
  // key inserts PRIMARY or CLIPBOARD, and the text is offered on both, but an
  // application that takes CLIPBOARD has pasted too. Its selection is read
  // from PRIMARY when its own client owns it; only otherwise is the copy key
  // (if any) sent.
  bool kind_unknown = false;
};

// A terminal is a window whose process holds a pseudo-terminal, or one the
// table knows by its class or program; the table gives its paste key, and an
// unlisted terminal gets the most common one, Ctrl+Shift+V. An unlisted
// window whose process cannot be read (another user's, /proc mounted with
// hidepid, a remote client) may be a terminal: it gets Shift+Insert, which
// terminals and applications alike take as paste, and Ctrl+C only as the
// fallback of a PRIMARY read, and never when it has no class or one that
// names a terminal ("term", "console", "pty", "tty").
TargetKeys target_keys_for(const std::optional<WindowClass>& window_class, const std::optional<ProcessFacts>& process);

}  // namespace quillory
