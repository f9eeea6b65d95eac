#pragma once
#include <string>
#include <utility>

#include "framework/command_table.h"
#include "framework/invocation.h"

namespace fw {

class App;
class Window;
struct RunEvent;
struct WindowEvent;

// A framework component: set up in registration order in the primary
// instance, addressed by the page as "plugin:<name>|<cmd>".
class Component {
 public:
  virtual ~Component() = default;
  virtual std::string name() const = 0;
  virtual void setup(App&) {}
  // The component's commands; a name that is none of them the framework
  // answers "Command <cmd> not found".
  const CommandTable& commands() const { return commands_; }
  virtual void on_run_event(App&, RunEvent&) {}
  // Runs once per window, after creation and before its page loads.
  virtual void on_window_created(App&, Window&) {}
  // Runs before the application's window-event hook.
  virtual void on_window_event(App&, Window&, WindowEvent&) {}

 protected:
  Component() = default;
  explicit Component(CommandTable commands) : commands_(std::move(commands)) {}
  // For rows that reach the component's own members: set from its
  // constructor's body, once those members are made.
  void set_commands(CommandTable commands) { commands_ = std::move(commands); }

 private:
  CommandTable commands_;
};

}  // namespace fw
