#pragma once
#include <optional>
#include <string>

namespace quillory {

// A window's WM_CLASS: the instance name and the class name.
struct WindowClass {
  std::string instance;
  std::string name;
};

// How to paste into and copy from one kind of application.
struct TargetKeys {
  std::string paste = "ctrl+v";
  std::string copy = "ctrl+c";
  // The paste key inserts PRIMARY, not CLIPBOARD: the text must be offered there first.
  bool paste_from_primary = false;
  // Ctrl+C interrupts the program running in it: its selection is read from
  // PRIMARY instead, and no copy key is ever sent.
  bool terminal = false;
};

// Terminals are recognised by their WM_CLASS; everything else (and a window
// whose class is unknown) takes the ordinary Ctrl+V and Ctrl+C.
TargetKeys target_keys_for(const std::optional<WindowClass>& window_class);

}  // namespace quillory
