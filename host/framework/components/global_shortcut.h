#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "framework/command_table.h"
#include "framework/component.h"
#include "framework/result.h"

namespace fw {

// Modifier bits of a shortcut (the X11 core masks, so grabs use them as is).
enum ShortcutModifier : std::uint32_t {
  kShortcutShift = 1u << 0,
  kShortcutControl = 1u << 2,
  kShortcutAlt = 1u << 3,
  kShortcutSuper = 1u << 6,
};

// A key combination: modifier bits plus a lower-case keysym. Two shortcuts
// are the same combination exactly when their ids are equal.
struct Shortcut {
  std::uint32_t modifiers = 0;
  std::uint32_t keysym = 0;

  std::uint64_t id() const { return (std::uint64_t{modifiers} << 32) | keysym; }
  // Canonical text, e.g. "alt+v", "ctrl+shift+f1".
  std::string to_string() const;
  bool operator==(const Shortcut& o) const { return id() == o.id(); }
};

// "alt+v", "Alt+V", "CommandOrControl+Shift+F1", "ctrl+space" or GTK's
// "<Alt>v". Fails with "Invalid shortcut \"<text>\": <reason>".
Result<Shortcut> parse_shortcut(const std::string& text);

enum class ShortcutState { Pressed, Released };
const char* to_string(ShortcutState);  // "Pressed" / "Released"

// Component "global-shortcut": system-wide keys grabbed on the X11 root
// window. Every press and release of a registered shortcut reaches the
// handler on the main thread; auto-repeat presses while held are dropped.
// Registration and removal must happen on the main thread.
class GlobalShortcut : public Component {
 public:
  using Handler = std::function<void(App&, const Shortcut&, ShortcutState)>;

  explicit GlobalShortcut(Handler handler);
  // Its command rows point back at it.
  GlobalShortcut(const GlobalShortcut&) = delete;
  GlobalShortcut& operator=(const GlobalShortcut&) = delete;
  ~GlobalShortcut() override;

  std::string name() const override { return "global-shortcut"; }
  void setup(App&) override;
  // register {shortcut}, register_all {shortcuts}, unregister {shortcut},
  // unregister_all, is_registered {shortcut} -> bool.
  void on_run_event(App&, RunEvent&) override;

  // Fails when the text does not parse, the combination is already
  // registered here, another client holds it, or there is no X11 display.
  Status register_shortcut(const std::string& accelerator);
  Status unregister_shortcut(const std::string& accelerator);
  void unregister_all();
  bool is_registered(const std::string& accelerator) const;

  struct Grab {
    Shortcut shortcut;
    unsigned keycode = 0;
    bool pressed = false;  // between a delivered press and its release
  };

 private:
  CommandTable make_commands();
  void register_all(const InvocationPtr& call);
  Status grab(Grab&);
  void ungrab(const Grab&, bool wait = true);
  void dispatch(unsigned keycode, unsigned state, bool press);
  bool on_main_thread() const;
  friend struct GlobalShortcutFilter;

  Handler handler_;
  App* app_ = nullptr;
  std::thread::id main_thread_;
  bool filter_installed_ = false;
  std::uint32_t numlock_mask_ = 0;
  std::map<std::uint64_t, Grab> grabs_;  // by Shortcut::id()
};

}  // namespace fw
